/*
 * Opens shared libraries by file name and looks up symbols in them, turning each failure into an
 * error that names the library.
 */
#include "internal/platform/dl/dl.h"

#include <dlfcn.h>

#include <string>

namespace ostrel::platform::dl {

errors::Result<Library> Library::Open(const char* file, const char* name) {
  // RTLD_NOW resolves the library's own undefined symbols here, so such a failure comes from Open.
  void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return errors::Fail(errors::New(std::string("cannot load ") + name + ": " + (why ? why : "unknown error")));
  }
  return Library(handle, name);
}

void* Library::find(const char* symbol) const { return ::dlsym(handle_, symbol); }

errors::Status Library::Missing() const {
  // Empty status while every Bind found its symbol.
  if (missing_ == nullptr) return {};
  return errors::Fail(errors::New(std::string(name_) + " has no " + missing_));
}

}  // namespace ostrel::platform::dl
