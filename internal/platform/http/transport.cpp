// The libcurl transport. The multi interface drives each transfer so that the
// context is looked at every few milliseconds: an interrupt or a deadline
// ends a request at once, even while the server is silent.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "internal/platform/http/curl_api.h"
#include "internal/platform/http/http.h"
#include "internal/platform/text/text.h"

namespace ostrel::platform::http {

namespace {

constexpr int kPollMillis = 10;
// Release downloads follow at most this many redirects.
constexpr long kMaxRedirects = 10;

// The loaded library; callers reach it only after parseEndpoint succeeded,
// which loads it or fails.
const CurlAPI& lib() { return *LoadCurl(); }

std::string errnoText(long err) {
  char buf[256];
  const char* s = strerror_r(static_cast<int>(err), buf, sizeof buf);
  return text::LowerFirstLetter(s ? s : "unknown error");
}

std::string joinHostPort(std::string_view host, long port) {
  std::string h(host);
  if (h.find(':') != std::string::npos && h.front() != '[') h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

struct Endpoint {
  std::string scheme;
  std::string host;  // without brackets
  long port = 0;
};

struct urlHandle {
  CURLU* u = lib().url();
  ~urlHandle() { lib().url_cleanup(u); }
  std::string get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (lib().url_get(u, part, &out, flags) != CURLUE_OK || !out) return {};
    std::string s = out;
    lib().free(out);
    return s;
  }
};

// Read by libcurl, not by ParseURL: the endpoint must be the one libcurl
// connects to, port included, and a URL it refuses fails with its reason.
errors::Result<Endpoint> parseEndpoint(std::string_view url) {
  if (const auto& curl = LoadCurl(); !curl) return errors::Fail(errors::New("http: " + curl.error().Text()));
  urlHandle h;
  std::string s(url);
  CURLUcode rc = lib().url_set(h.u, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return errors::Fail(errors::Errorf("parse %q: %s", s, lib().url_strerror(rc)));
  }
  Endpoint e;
  e.scheme = h.get(CURLUPART_SCHEME);
  e.host = h.get(CURLUPART_HOST);
  if (e.host.size() >= 2 && e.host.front() == '[') e.host = e.host.substr(1, e.host.size() - 2);
  std::string port = h.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  e.port = port.empty() ? 0 : std::atol(port.c_str());
  return e;
}

// The proxy URL with its default port made explicit (80 for http, 443 for
// https, as other tools have it, not libcurl's 1080), and its address
// without user information for messages.
struct ProxyChoice {
  std::string url;
  std::string addr;
  std::string host;
};

std::optional<ProxyChoice> resolveProxy(const std::string& proxy) {
  urlHandle h;
  if (lib().url_set(h.u, CURLUPART_URL, proxy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  std::string scheme = h.get(CURLUPART_SCHEME);
  if (h.get(CURLUPART_PORT).empty()) {
    const char* port = scheme == "https" ? "443" : scheme.rfind("socks", 0) == 0 ? "1080" : "80";
    lib().url_set(h.u, CURLUPART_PORT, port, 0);
  }
  ProxyChoice c;
  c.url = h.get(CURLUPART_URL);
  c.host = h.get(CURLUPART_HOST);
  std::string port = h.get(CURLUPART_PORT);
  std::string host = c.host;
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  c.host = host;
  c.addr = joinHostPort(host, std::atol(port.c_str()));
  return c;
}

errors::Error opError(std::string op, std::string addr, std::string cause) {
  OpError e{std::move(op), "tcp", std::move(addr), std::move(cause)};
  std::string text = e.Text();
  return errors::WithPayload<OpError>(std::move(text), {}, std::move(e));
}

errors::Error proxyError(const errors::Error& inner) {
  OpError e{"proxyconnect", "tcp", "", inner.Text()};
  std::string text = e.Text();
  return errors::WithPayload<OpError>(std::move(text), {inner}, std::move(e));
}

struct transfer {
  const context::Context* ctx = nullptr;
  std::int64_t cap = 0;
  bool follow = false;
  Response resp;
  bool headersDone = false;
  int blockStatus = 0;
  std::vector<std::pair<std::string, std::string>> block;
  bool capped = false;
  const std::function<bool(std::string_view)>* sink = nullptr;
  bool sinkSuccessOnly = false;
  std::int64_t delivered = 0;  // bytes handed to the sink
  bool sinkStopped = false;

  bool blockHas(std::string_view name) const {
    Headers h;
    for (const auto& f : block) h.Add(f.first, f.second);
    return h.Has(name);
  }
};

size_t onHeader(char* data, size_t size, size_t nitems, void* user) {
  auto* t = static_cast<transfer*>(user);
  size_t n = size * nitems;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new answer begins (after an interim 1xx or a followed redirect).
    auto sp = line.find(' ');
    t->blockStatus = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    t->block.clear();
    t->headersDone = false;
    return n;
  }
  if (t->headersDone) return n;  // trailers
  if (line.empty()) {
    int st = t->blockStatus;
    bool followed = t->follow && st >= 300 && st < 400 && st != 304 && t->blockHas("Location");
    if (st >= 200 && !followed) {
      t->headersDone = true;
      t->resp.Status = st;
      for (const auto& f : t->block) t->resp.Header.Add(f.first, f.second);
    }
    return n;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded continuation of the previous field.
    if (!t->block.empty()) {
      t->block.back().second += " ";
      t->block.back().second += text::TrimASCIISpace(line);
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->block.emplace_back(std::string(line.substr(0, colon)),
                          std::string(text::TrimASCIISpace(line.substr(colon + 1))));
  }
  return n;
}

size_t onBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<transfer*>(user);
  size_t n = size * nmemb;
  if (t->sink && (!t->sinkSuccessOnly || (t->resp.Status >= 200 && t->resp.Status <= 299))) {
    auto room = static_cast<std::size_t>(std::max<std::int64_t>(0, t->cap - t->delivered));
    std::size_t piece = std::min(n, room);
    if (piece > 0 && !(*t->sink)(std::string_view(data, piece))) {
      t->sinkStopped = true;
      return 0;
    }
    t->delivered += static_cast<std::int64_t>(piece);
    if (n > room) {
      t->capped = true;
      return 0;
    }
    return n;
  }
  auto room = static_cast<std::size_t>(std::max<std::int64_t>(0, t->cap - static_cast<std::int64_t>(t->resp.Body.size())));
  if (n > room) {
    // The cap counts decoded bytes, so an answer that inflates without end stops here too.
    t->resp.Body.append(data, room);
    t->capped = true;
    return 0;
  }
  t->resp.Body.append(data, n);
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<transfer*>(user);
  return t->ctx->Done() ? 1 : 0;
}

struct failureInfo {
  CURLcode code = CURLE_OK;
  long osErrno = 0;
  std::string primaryIP;
  long primaryPort = 0;
  long verifyResult = 0;
  long connectCode = 0;
  long requestSize = 0;   // bytes of the request sent
  long responseCode = 0;  // the last status libcurl could read, 0 for none
  std::string errbuf;
};

constexpr const char* kNotHTTP = "the server's answer is not valid HTTP";

std::string peerAddr(const failureInfo& f, const Endpoint& target, const std::optional<ProxyChoice>& proxy) {
  if (!f.primaryIP.empty() && f.primaryPort > 0) return joinHostPort(f.primaryIP, f.primaryPort);
  if (proxy) return proxy->addr;
  return joinHostPort(target.host, target.port);
}

std::string x509Text(const failureInfo& f, const Endpoint& target) {
  switch (f.verifyResult) {
    case 0:  // the chain was trusted; libcurl's own host name check refused it
      return "x509: certificate is not valid for " + target.host;
    case 2:   // unable to get issuer certificate
    case 18:  // self-signed leaf
    case 19:  // self-signed certificate in chain
    case 20:  // unable to get local issuer certificate
    case 21:  // unable to verify the first certificate
      return "x509: certificate signed by unknown authority";
    case 9:   // not yet valid
    case 10:  // expired
      return "x509: certificate has expired or is not yet valid";
    default:
      return "x509: certificate verification failed (code " + std::to_string(f.verifyResult) + ")";
  }
}

// The failure of a transfer that ended before the answer's headers.
errors::Error transportFailure(const failureInfo& f, const Endpoint& target, const std::optional<ProxyChoice>& proxy) {
  std::string addr = peerAddr(f, target, proxy);
  bool viaProxy = proxy.has_value();
  switch (f.code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return opError("dial", "", "lookup " + target.host + ": no such host");
    case CURLE_COULDNT_RESOLVE_PROXY:
      return proxyError(opError("dial", "", "lookup " + (proxy ? proxy->host : std::string()) + ": no such host"));
    case CURLE_COULDNT_CONNECT: {
      std::string cause = "connect: " + (f.osErrno ? errnoText(f.osErrno) : std::string("connection failed"));
      errors::Error e = opError("dial", addr, cause);
      return viaProxy ? proxyError(e) : e;
    }
    case CURLE_OPERATION_TIMEDOUT:
      return opError("dial", addr, "i/o timeout");
    case CURLE_PEER_FAILED_VERIFICATION:
#if LIBCURL_VERSION_NUM < 0x073e00
    case CURLE_SSL_CACERT:
#endif
      return errors::New("tls: failed to verify certificate: " + x509Text(f, target));
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      return errors::New("tls: handshake with " + joinHostPort(target.host, target.port) +
                         " failed: " + (f.errbuf.empty() ? lib().easy_strerror(f.code) : f.errbuf));
    case CURLE_GOT_NOTHING:
      return opError("read", addr, "server closed the connection without answering");
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR: {
      if (viaProxy && f.connectCode != 0 && (f.connectCode < 200 || f.connectCode > 299)) {
        return proxyError(errors::New("the proxy refused the tunnel to " + joinHostPort(target.host, target.port) +
                                      " with status " + std::to_string(f.connectCode)));
      }
      std::string op = f.code == CURLE_RECV_ERROR ? "read" : "write";
      std::string cause = f.osErrno ? errnoText(f.osErrno) : std::string("connection closed");
      return opError(op, addr, cause);
    }
    case CURLE_UNSUPPORTED_PROTOCOL:
      // libcurl says this also when the request went out and what came back
      // has no HTTP status line; a redirect it refused to follow has one.
      if (f.requestSize > 0 && (f.responseCode < 300 || f.responseCode > 399)) return opError("read", addr, kNotHTTP);
      return errors::Errorf("unsupported protocol scheme %q", target.scheme);
    case CURLE_WEIRD_SERVER_REPLY:
      return opError("read", addr, kNotHTTP);
    case CURLE_TOO_MANY_REDIRECTS:
      return errors::New("stopped after " + std::to_string(kMaxRedirects) + " redirects");
    case CURLE_PROXY:
      return proxyError(errors::New(f.errbuf.empty() ? lib().easy_strerror(f.code) : f.errbuf));
    default: {
      // libcurl's generic text never carries the proxy's user information, a header or a body.
      return errors::New(text::LowerFirstLetter(lib().easy_strerror(f.code)));
    }
  }
}

// The failure of a transfer that ended while the body was read.
errors::Error bodyFailure(const failureInfo& f, const Endpoint& target, const std::optional<ProxyChoice>& proxy) {
  switch (f.code) {
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
      return errors::New("unexpected EOF");
    case CURLE_RECV_ERROR:
      return opError("read", peerAddr(f, target, proxy), f.osErrno ? errnoText(f.osErrno) : "connection closed");
    case CURLE_BAD_CONTENT_ENCODING:
      return errors::New("gzip: invalid compressed answer");
    case CURLE_OPERATION_TIMEDOUT:
      return opError("read", peerAddr(f, target, proxy), "i/o timeout");
    default: {
      return errors::New(text::LowerFirstLetter(lib().easy_strerror(f.code)));
    }
  }
}

struct slist {
  curl_slist* l = nullptr;
  ~slist() { lib().slist_free_all(l); }
  void add(const std::string& s) { l = lib().slist_append(l, s.c_str()); }
};

void setCommonOptions(CURL* h, const Request& req, char* errbuf) {
  lib().easy_setopt(h, CURLOPT_URL, req.URL.c_str());
  lib().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  lib().easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  lib().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  lib().easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  lib().easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  lib().easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  lib().easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  lib().easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  if (req.Redirect == Redirects::Follow) {
    lib().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    lib().easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  } else {
    lib().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  }
  if (req.Conn == Connection::Fresh) {
    lib().easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    lib().easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  }
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) lib().easy_setopt(h, CURLOPT_CAINFO, f);
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) lib().easy_setopt(h, CURLOPT_CAPATH, d);
}

// The proxy is decided here and set explicitly, so libcurl's own reading of
// the environment never applies.
errors::Result<std::optional<ProxyChoice>> setProxy(CURL* h, const Endpoint& target) {
  std::optional<ProxyChoice> proxy;
  std::string proxyURL = ProxyFor(ProxyEnv::FromEnvironment(), target.scheme, target.host, static_cast<int>(target.port));
  if (!proxyURL.empty()) {
    proxy = resolveProxy(proxyURL);
    if (!proxy) return errors::Fail(proxyError(errors::New("invalid proxy address in the environment")));
    lib().easy_setopt(h, CURLOPT_PROXY, proxy->url.c_str());
  } else {
    lib().easy_setopt(h, CURLOPT_PROXY, "");
  }
  lib().easy_setopt(h, CURLOPT_NOPROXY, "");
  return proxy;
}

void setMethod(CURL* h, const Request& req) {
  if (req.Method == "GET") {
    lib().easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.Method == "HEAD") {
    lib().easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (req.Method != "POST") lib().easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    if (req.Body || req.Method == "POST") {
      // libcurl reads the body from the caller's request, which outlives the transfer.
      static const char kEmpty[] = "";
      lib().easy_setopt(h, CURLOPT_POST, 1L);
      lib().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body ? req.Body->size() : 0));
      lib().easy_setopt(h, CURLOPT_POSTFIELDS, req.Body ? req.Body->data() : kEmpty);
    }
  }
}

// The header list must outlive the transfer: it is the caller's.
void setHeaders(CURL* h, const Request& req, slist& headers) {
  for (const auto& [name, value] : req.Header.All()) {
    headers.add(value.empty() ? name + ";" : name + ": " + value);
  }
  // libcurl's own defaults that the caller did not ask for are removed.
  if (!req.Header.Has("Accept")) headers.add("Accept:");
  if (!req.Header.Has("Expect")) headers.add("Expect:");
  if (!req.Header.Has("Content-Type")) headers.add("Content-Type:");
  lib().easy_setopt(h, CURLOPT_HTTPHEADER, headers.l);
}

void setCallbacks(CURL* h, transfer& t) {
  lib().easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  lib().easy_setopt(h, CURLOPT_HEADERDATA, &t);
  lib().easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  lib().easy_setopt(h, CURLOPT_WRITEDATA, &t);
  lib().easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  lib().easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  lib().easy_setopt(h, CURLOPT_XFERINFODATA, &t);
}

// How a driven transfer ended: libcurl's result, or the context's error when
// the context ended it first.
struct driveResult {
  CURLcode result = CURLE_OK;
  errors::Error ctxErr;
};

// Runs the transfer to its end, looking at the context between polls.
errors::Result<driveResult> drive(CURLM* multi, CURL* h, const context::Context& ctx) {
  driveResult d;
  for (;;) {
    int running = 0;
    CURLMcode mc = lib().multi_perform(multi, &running);
    bool done = false;
    int queued = 0;
    while (CURLMsg* msg = lib().multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
        done = true;
        d.result = msg->data.result;
      }
    }
    if (done) break;
    if (mc != CURLM_OK) return errors::Fail(errors::New(std::string("http: ") + lib().multi_strerror(mc)));
    if (auto e = ctx.Err()) {
      d.ctxErr = e;
      break;
    }
    int wait = kPollMillis;
    if (auto rem = ctx.Remaining()) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*rem).count();
      wait = static_cast<int>(std::clamp<long long>(ms, 1, kPollMillis));
    }
    lib().multi_poll(multi, nullptr, 0, wait, nullptr);
  }
  if (!d.ctxErr && d.result == CURLE_ABORTED_BY_CALLBACK) d.ctxErr = ctx.Err();
  return d;
}

failureInfo readFailure(CURL* h, CURLcode code, const char* errbuf) {
  failureInfo f;
  f.code = code;
  lib().easy_getinfo(h, CURLINFO_OS_ERRNO, &f.osErrno);
  char* ip = nullptr;
  if (lib().easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip) f.primaryIP = ip;
  lib().easy_getinfo(h, CURLINFO_PRIMARY_PORT, &f.primaryPort);
  lib().easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &f.verifyResult);
  lib().easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &f.connectCode);
  lib().easy_getinfo(h, CURLINFO_REQUEST_SIZE, &f.requestSize);
  lib().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &f.responseCode);
  f.errbuf = errbuf;
  return f;
}

// What the caller gets from a finished transfer: the answer (its body
// failure, if any, inside it) or the transport failure before the headers.
errors::Result<Response> classify(CURL* h, transfer& t, const driveResult& d, const char* errbuf,
                                  const Endpoint& target, const std::optional<ProxyChoice>& proxy) {
  if (d.ctxErr) {
    if (!t.headersDone) return errors::Fail(d.ctxErr);
    t.resp.BodyErr = d.ctxErr;
    return std::move(t.resp);
  }
  if (d.result == CURLE_WRITE_ERROR && t.sinkStopped) {
    t.resp.BodyErr = errors::New("the receiver of the body stopped the transfer");
    return std::move(t.resp);
  }
  if (d.result == CURLE_OK || (d.result == CURLE_WRITE_ERROR && t.capped)) {
    t.resp.Truncated = t.capped;
    if (!t.headersDone) {
      long code = 0;
      lib().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
      t.resp.Status = static_cast<int>(code);
    }
    return std::move(t.resp);
  }
  failureInfo f = readFailure(h, d.result, errbuf);
  if (!t.headersDone) return errors::Fail(transportFailure(f, target, proxy));
  t.resp.BodyErr = bodyFailure(f, target, proxy);
  return std::move(t.resp);
}

class curlTransport : public Transport {
 public:
  ~curlTransport() override {
    if (multi_) lib().multi_cleanup(multi_);
  }

  errors::Result<Response> RoundTrip(const context::Context& ctx, const Request& req) override;

 private:
  std::mutex mu_;
  CURLM* multi_ = nullptr;
};

errors::Result<Response> curlTransport::RoundTrip(const context::Context& ctx, const Request& req) {
  if (auto e = ctx.Err()) return errors::Fail(e);
  OSTREL_TRY_ASSIGN(const auto target, parseEndpoint(req.URL));

  std::lock_guard lock(mu_);
  if (!multi_) multi_ = lib().multi_init();
  if (!multi_) return errors::Fail(errors::New("http: cannot initialise libcurl"));

  CURL* h = lib().easy_init();
  if (!h) return errors::Fail(errors::New("http: cannot initialise libcurl"));
  struct easyGuard {
    CURL* h;
    ~easyGuard() { lib().easy_cleanup(h); }
  } guard{h};

  transfer t;
  t.ctx = &ctx;
  t.cap = req.MaxBodyBytes;
  if (req.BodySink) t.sink = &req.BodySink;
  t.sinkSuccessOnly = req.SinkSuccessOnly;
  t.follow = req.Redirect == Redirects::Follow;
  char errbuf[CURL_ERROR_SIZE] = {0};

  setCommonOptions(h, req, errbuf);
  OSTREL_TRY_ASSIGN(const auto proxy, setProxy(h, target));
  setMethod(h, req);
  slist headers;
  setHeaders(h, req, headers);
  setCallbacks(h, t);

  if (lib().multi_add_handle(multi_, h) != CURLM_OK) return errors::Fail(errors::New("http: cannot start the transfer"));
  struct multiGuard {
    CURLM* m;
    CURL* h;
    ~multiGuard() { lib().multi_remove_handle(m, h); }
  } mguard{multi_, h};

  OSTREL_TRY_ASSIGN(const auto driven, drive(multi_, h, ctx));
  return classify(h, t, driven, errbuf, target, proxy);
}

}  // namespace

errors::Status CheckURL(std::string_view url) {
  OSTREL_TRY(parseEndpoint(url));
  return {};
}

std::shared_ptr<Transport> NewTransport() { return std::make_shared<curlTransport>(); }

}  // namespace ostrel::platform::http
