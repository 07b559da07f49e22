// The program's one HTTP client, on libcurl, behind an interface that tests
// can replace. A round trip either fails before the answer's headers arrive
// (a transport failure: connecting, TLS, the proxy, an interruption) or
// returns the answer, whose body may still have failed while it was read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/platform/context/context.h"

namespace ostrel::platform::http {

// Header fields in the order they were added; names compare without regard to letter case.
class Headers {
 public:
  void Add(std::string name, std::string value);
  // Replaces every field of that name.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value, empty when there is none.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// "content-type" -> "Content-Type"; a name with characters outside a token is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

enum class Redirects { Refuse, Follow };
// Fresh: a new connection that is closed afterwards, for requests that must never be sent twice.
enum class Connection { Reuse, Fresh };

inline constexpr std::int64_t kDefaultMaxBody = 64LL << 20;

struct Request {
  std::string Method;  // "GET", "POST", ...
  std::string URL;     // sent exactly as written (no path normalisation)
  Headers Header;
  std::optional<std::string> Body;  // sent with its length known
  // Decoded bytes of the answer body that are kept; reading stops there.
  std::int64_t MaxBodyBytes = kDefaultMaxBody;
  Redirects Redirect = Redirects::Refuse;
  Connection Conn = Connection::Reuse;
  // When set, the final answer's decoded body is handed over piece by piece
  // as it arrives (within MaxBodyBytes) instead of being kept in
  // Response::Body; returning false stops the transfer (a body failure).
  std::function<bool(std::string_view)> BodySink;
  // With a sink: only a 2xx answer's body goes to it; any other answer's
  // body is kept in Response::Body, where its error envelope can be read.
  bool SinkSuccessOnly = false;
};

struct Response {
  int Status = 0;
  Headers Header;     // the final answer's fields only
  std::string Body;   // decoded (gzip answers are inflated), at most MaxBodyBytes
  bool Truncated = false;  // the body went on past MaxBodyBytes
  // Reading the body failed after the headers had arrived; Body holds what
  // arrived. A cancellation or deadline is this error itself (ctx.Err()).
  errors::Error BodyErr;
};

// A failed operation on a network connection, written as the operation, the
// network, the address and the cause: "dial tcp 127.0.0.1:9: connect:
// connection refused". Carried as the payload of the transport failure so
// that callers can find it by type.
struct OpError {
  std::string Op;    // "dial", "read", "write", "proxyconnect", "tls"
  std::string Net;   // "tcp"
  std::string Addr;  // "127.0.0.1:9"; may be empty
  std::string Cause;
  std::string Text() const;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // One exchange under ctx (its deadline and cancellation end it at once).
  virtual errors::Result<Response> RoundTrip(const context::Context& ctx, const Request& req) = 0;
};

// The libcurl transport: proxy from the standard variables, the system's
// certificates (SSL_CERT_FILE / SSL_CERT_DIR honoured), Accept-Encoding gzip
// with transparent decoding, http and https only. Each transport keeps its
// own connection cache; requests on one transport run one at a time.
std::shared_ptr<Transport> NewTransport();

// Whether a URL can be sent at all: fails with parse "url": reason.
errors::Status CheckURL(std::string_view url);

// The scheme and host of a URL. The scheme is the text before the first ":"
// when it begins with a letter and holds only letters, digits, "+", "-" and
// ".", else empty (a relative reference). The host is read only after
// "scheme://": up to the first "/", "?" or "#", without user information
// (up to the last "@"), brackets or port; so "https:///x" has none. Fails on
// a control character ("invalid control character in URL"), a "%" not
// followed by two hexadecimal digits ("invalid URL escape"), an unclosed
// "[" ("missing ']' in host") and a port that is not all digits ("invalid
// port \":x\" after host").
struct URLParts {
  std::string Scheme;
  std::string Host;  // without user information, port and brackets
  std::string Path;  // as written, up to the query or fragment; empty after a bare host
};
errors::Result<URLParts> ParseURL(std::string_view url);

// Proxy selection as the standard variables describe it.
struct ProxyEnv {
  std::string HTTPProxy;   // HTTP_PROXY, else http_proxy
  std::string HTTPSProxy;  // HTTPS_PROXY, else https_proxy
  std::string NoProxy;     // NO_PROXY, else no_proxy
  static ProxyEnv FromEnvironment();
};
// The proxy URL to use for a request to scheme://host:port, empty for a
// direct connection. Loopback hosts ("localhost", 127.0.0.0/8, ::1) are never
// proxied. A proxy without a scheme is taken as http://.
std::string ProxyFor(const ProxyEnv& env, std::string_view scheme, std::string_view host, int port);
bool IsLoopbackHost(std::string_view host);

// One gzip member at the default compression level.
errors::Result<std::string> Gzip(std::string_view data);

// Escaping of one path segment ("/" becomes %2F, a blank %20) and of a query
// value (a blank becomes "+").
std::string PathEscape(std::string_view s);
std::string QueryEscape(std::string_view s);

}  // namespace ostrel::platform::http
