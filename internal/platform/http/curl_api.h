// libcurl, loaded when the first URL is parsed or request made: linked
// directly, its dependencies (TLS libraries, Kerberos, LDAP, IDN) cost
// several milliseconds at every start of the program, `version` included.
#pragma once

#include <curl/curl.h>

#include "internal/errors/errors.h"

namespace ostrel::platform::http {

struct CurlAPI {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL* h);
  CURLcode (*easy_setopt)(CURL* h, CURLoption option, ...);
  CURLcode (*easy_getinfo)(CURL* h, CURLINFO info, ...);
  const char* (*easy_strerror)(CURLcode code);
  void (*free)(void* p);
  CURLM* (*multi_init)();
  CURLMcode (*multi_cleanup)(CURLM* m);
  CURLMcode (*multi_add_handle)(CURLM* m, CURL* h);
  CURLMcode (*multi_remove_handle)(CURLM* m, CURL* h);
  CURLMcode (*multi_perform)(CURLM* m, int* running);
  CURLMsg* (*multi_info_read)(CURLM* m, int* queued);
  CURLMcode (*multi_poll)(CURLM* m, struct curl_waitfd extra[], unsigned int n, int timeoutMs, int* numfds);
  const char* (*multi_strerror)(CURLMcode code);
  curl_slist* (*slist_append)(curl_slist* l, const char* s);
  void (*slist_free_all)(curl_slist* l);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU* u);
  CURLUcode (*url_get)(const CURLU* u, CURLUPart part, char** out, unsigned int flags);
  CURLUcode (*url_set)(CURLU* u, CURLUPart part, const char* content, unsigned int flags);
  const char* (*url_strerror)(CURLUcode code);
};

// The library, loaded and initialised once, or why it cannot be.
const errors::Result<CurlAPI>& LoadCurl();

}  // namespace ostrel::platform::http
