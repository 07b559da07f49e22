// Libraries opened at run time (libcurl, libcrypto, libarchive): linked
// directly, they and their dependencies would be mapped and initialised at
// every start of the program, `version` included. Each is opened on first use
// and stays loaded for the rest of the run. A failure is returned, in the same
// words for every library, never thrown: the module that loads a library
// decides what the failure means to its callers.
#pragma once

#include "internal/errors/errors.h"

namespace ostrel::platform::dl {

class Library {
 public:
  // file is the library's file name ("libcurl.so.4"), name what texts call
  // it ("libcurl"). Fails with "cannot load libcurl: " and the system's reason.
  static errors::Result<Library> Open(const char* file, const char* name);

  // Sets out to the function named symbol. Once a symbol is missing, later
  // binds are skipped; Missing() then says which one it was.
  template <class F>
  Library& Bind(const char* symbol, F& out) {
    if (missing_ != nullptr) return *this;
    if (void* sym = find(symbol)) {
      out = reinterpret_cast<F>(sym);
    } else {
      missing_ = symbol;
    }
    return *this;
  }

  // Fails with "libcurl has no curl_url" for the first symbol not found.
  errors::Status Missing() const;

 private:
  Library(void* handle, const char* name) : handle_(handle), name_(name) {}
  void* find(const char* symbol) const;

  void* handle_;
  const char* name_;
  const char* missing_ = nullptr;
};

// Opens file and binds API's functions with bind(Library&, API&): the API
// when every one was found, else the first failure.
template <class API, class BindAll>
errors::Result<API> Load(const char* file, const char* name, BindAll&& bind) {
  OSTREL_TRY_ASSIGN(Library lib, Library::Open(file, name));
  API api{};
  bind(lib, api);
  OSTREL_TRY(lib.Missing());
  return api;
}

}  // namespace ostrel::platform::dl
