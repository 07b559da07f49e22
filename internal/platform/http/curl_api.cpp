#include "internal/platform/http/curl_api.h"

#include <dlfcn.h>

#include <mutex>

namespace ostrel::platform::http {

namespace {

struct Loaded {
  CurlAPI api{};
  bool ok = false;
  std::string error;
};

template <class F>
bool bind(void* lib, const char* name, F& out, std::string& error) {
  void* sym = ::dlsym(lib, name);
  if (!sym) {
    error = std::string("libcurl has no ") + name;
    return false;
  }
  out = reinterpret_cast<F>(sym);
  return true;
}

Loaded load() {
  Loaded l;
  void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    l.error = std::string("cannot load libcurl: ") + (why ? why : "unknown error");
    return l;
  }
  CurlAPI& a = l.api;
  bool ok = bind(lib, "curl_global_init", a.global_init, l.error) && bind(lib, "curl_easy_init", a.easy_init, l.error) &&
            bind(lib, "curl_easy_cleanup", a.easy_cleanup, l.error) &&
            bind(lib, "curl_easy_setopt", a.easy_setopt, l.error) &&
            bind(lib, "curl_easy_getinfo", a.easy_getinfo, l.error) &&
            bind(lib, "curl_easy_strerror", a.easy_strerror, l.error) && bind(lib, "curl_free", a.free, l.error) &&
            bind(lib, "curl_multi_init", a.multi_init, l.error) &&
            bind(lib, "curl_multi_cleanup", a.multi_cleanup, l.error) &&
            bind(lib, "curl_multi_add_handle", a.multi_add_handle, l.error) &&
            bind(lib, "curl_multi_remove_handle", a.multi_remove_handle, l.error) &&
            bind(lib, "curl_multi_perform", a.multi_perform, l.error) &&
            bind(lib, "curl_multi_info_read", a.multi_info_read, l.error) &&
            bind(lib, "curl_multi_poll", a.multi_poll, l.error) &&
            bind(lib, "curl_multi_strerror", a.multi_strerror, l.error) &&
            bind(lib, "curl_slist_append", a.slist_append, l.error) &&
            bind(lib, "curl_slist_free_all", a.slist_free_all, l.error) && bind(lib, "curl_url", a.url, l.error) &&
            bind(lib, "curl_url_cleanup", a.url_cleanup, l.error) && bind(lib, "curl_url_get", a.url_get, l.error) &&
            bind(lib, "curl_url_set", a.url_set, l.error) && bind(lib, "curl_url_strerror", a.url_strerror, l.error);
  if (!ok) return l;
  if (a.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    l.error = "cannot initialise libcurl";
    return l;
  }
  // The library stays loaded for the rest of the run.
  l.ok = true;
  return l;
}

}  // namespace

const CurlAPI* LoadCurl(std::string* error) {
  static const Loaded loaded = load();
  if (!loaded.ok) {
    if (error) *error = loaded.error;
    return nullptr;
  }
  return &loaded.api;
}

}  // namespace ostrel::platform::http
