/*
 * Loads libcurl at run time, fills a CurlAPI table of function pointers from its symbols, and then
 * runs the library's global initialisation. LoadCurl keeps the outcome in a function-local static,
 * so the first caller pays for loading and every later call gets the same result, success or
 * failure, with no retry. Callers must check that result before they reach into the table.
 */
#include "internal/platform/http/curl_api.h"

#include "internal/platform/dl/dl.h"

namespace ostrel::platform::http {

namespace {

errors::Result<CurlAPI> load() {
  // Each Bind fills one pointer of the table from the exported symbol of that name.
  OSTREL_TRY_ASSIGN(CurlAPI a, dl::Load<CurlAPI>("libcurl.so.4", "libcurl", [](dl::Library& lib, CurlAPI& api) {
                      lib.Bind("curl_global_init", api.global_init)
                          .Bind("curl_easy_init", api.easy_init)
                          .Bind("curl_easy_cleanup", api.easy_cleanup)
                          .Bind("curl_easy_setopt", api.easy_setopt)
                          .Bind("curl_easy_getinfo", api.easy_getinfo)
                          .Bind("curl_easy_strerror", api.easy_strerror)
                          .Bind("curl_free", api.free)
                          .Bind("curl_multi_init", api.multi_init)
                          .Bind("curl_multi_cleanup", api.multi_cleanup)
                          .Bind("curl_multi_add_handle", api.multi_add_handle)
                          .Bind("curl_multi_remove_handle", api.multi_remove_handle)
                          .Bind("curl_multi_perform", api.multi_perform)
                          .Bind("curl_multi_info_read", api.multi_info_read)
                          .Bind("curl_multi_poll", api.multi_poll)
                          .Bind("curl_multi_strerror", api.multi_strerror)
                          .Bind("curl_slist_append", api.slist_append)
                          .Bind("curl_slist_free_all", api.slist_free_all)
                          .Bind("curl_url", api.url)
                          .Bind("curl_url_cleanup", api.url_cleanup)
                          .Bind("curl_url_get", api.url_get)
                          .Bind("curl_url_set", api.url_set)
                          .Bind("curl_url_strerror", api.url_strerror);
                    }));
  // global_init runs once because load runs once. Its failure becomes the kept error, and the
  // library stays unusable for the rest of the process.
  if (a.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return errors::Fail(errors::New("cannot initialise libcurl"));
  return a;
}

}  // namespace

const errors::Result<CurlAPI>& LoadCurl() {
  // A function-local static is initialised exactly once, even when several threads make the first
  // call at the same time.
  static const errors::Result<CurlAPI> loaded = load();
  return loaded;
}

}  // namespace ostrel::platform::http
