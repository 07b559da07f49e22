// The OSTREL_BASE_URL checks. The account token is sent to this origin, so
// the parser is deliberately narrower than URL syntax allows: anything that
// another URL reader (libcurl in particular) could take for a different host
// is refused as not a valid URL: white space, control and non-ASCII bytes,
// backslashes, percent-escapes in the authority, more than one colon in a
// host name, empty or out-of-range ports, and characters that would have to
// be escaped. What is left reads the same everywhere. It is not
// http::ParseURL, which reads any URL the transport may send, and so takes
// what this reader exists to refuse.
#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/platform/text/text.h"

namespace ostrel::config {

using errors::Errorf;
using errors::Fail;

namespace {

constexpr std::string_view kVar = "OSTREL_BASE_URL";

struct parsedURL {
  std::string scheme;  // as written
  std::string opaque;
  bool hasAuthority = false;
  bool hasUser = false;
  std::string host;      // host and port, as written
  std::string hostname;  // without port and brackets
  std::string path;
  bool hasQuery = false;
  std::string query;
  bool hasFragment = false;
  std::string fragment;

  // The URL written back: scheme lower-cased, user information never part of it.
  std::string String() const {
    std::string out;
    if (!scheme.empty()) {
      out += platform::text::ToLowerASCII(scheme);
      out += ':';
    }
    if (!opaque.empty()) {
      out += opaque;
    } else {
      if (hasAuthority && (!host.empty() || !path.empty())) {
        out += "//";
        out += host;
      }
      out += path;
    }
    if (hasQuery) {
      out += '?';
      out += query;
    }
    if (hasFragment) {
      out += '#';
      out += fragment;
    }
    return out;
  }
};

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Printable ASCII that never needs escaping in a URL.
bool safeByte(char ch) {
  auto c = static_cast<unsigned char>(ch);
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::strchr("\\\"<>^`{|}", c) == nullptr;
}

// ":" and 1 to 5 digits, 1..65535; or nothing.
bool validOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p.front() != ':') return false;
  p.remove_prefix(1);
  if (p.empty() || p.size() > 5) return false;
  unsigned v = 0;
  for (char c : p) {
    if (!isDigit(c)) return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v >= 1 && v <= 65535;
}

bool hostNameByte(char c) {
  return isAlpha(c) || isDigit(c) || std::strchr("-._~!$&'()*+,;=", c) != nullptr;
}

// Splits an authority's host part into host name and port.
std::optional<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view inside = host.substr(1, close - 1);
    // Brackets hold an IPv6 literal and nothing else.
    if (inside.find(':') == std::string_view::npos) return std::nullopt;
    for (char c : inside) {
      if (!platform::text::IsHexDigit(c) && c != ':' && c != '.') return std::nullopt;
    }
    if (!validOptionalPort(host.substr(close + 1))) return std::nullopt;
    return std::string(inside);
  }
  auto colon = host.find(':');
  std::string_view name = host.substr(0, colon);
  if (colon != std::string_view::npos && !validOptionalPort(host.substr(colon))) return std::nullopt;
  for (char c : name) {
    if (!hostNameByte(c)) return std::nullopt;
  }
  return std::string(name);
}

std::optional<parsedURL> parse(std::string_view raw) {
  for (char c : raw) {
    if (!safeByte(c)) return std::nullopt;
  }
  parsedURL u;
  std::string_view rest = raw;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.hasFragment = true;
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
    if (!platform::text::ValidPercentEscapes(u.fragment)) return std::nullopt;
  }
  // Scheme: letters first, then letters, digits, "+", "-", "."; a leading ":" is an error.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;
      u.scheme = std::string(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.hasQuery = true;
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest.front() != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    // A relative reference whose first segment holds a colon reads as a scheme elsewhere.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) return std::nullopt;
  }
  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    u.hasAuthority = true;
    if (authority.find('%') != std::string_view::npos) return std::nullopt;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.hasUser = true;
      authority = authority.substr(at + 1);
    }
    auto name = parseHost(authority);
    if (!name) return std::nullopt;
    u.host = std::string(authority);
    u.hostname = std::move(*name);
  }
  if (!platform::text::ValidPercentEscapes(rest)) return std::nullopt;
  u.path = std::string(rest);
  return u;
}

// Dotted decimal only: four numbers 0..255 without leading zeros.
std::optional<std::array<unsigned, 4>> parseIPv4(std::string_view s) {
  std::array<unsigned, 4> parts{};
  for (int i = 0; i < 4; ++i) {
    auto dot = s.find('.');
    std::string_view part = i < 3 ? s.substr(0, dot) : s;
    if (i < 3 && dot == std::string_view::npos) return std::nullopt;
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == '0')) return std::nullopt;
    unsigned v = 0;
    for (char c : part) {
      if (!isDigit(c)) return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 255) return std::nullopt;
    parts[static_cast<std::size_t>(i)] = v;
    if (i < 3) s.remove_prefix(dot + 1);
  }
  return parts;
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  if (auto v4 = parseIPv4(host)) return (*v4)[0] == 127;
  if (host.find(':') == std::string_view::npos) return false;
  std::string h(host);
  unsigned char a[16];
  if (inet_pton(AF_INET6, h.c_str(), a) != 1) return false;
  static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(a, kLoopback, 16) == 0) return true;
  // The IPv4-mapped form of 127.0.0.0/8.
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a, kMapped, 12) == 0 && a[12] == 127;
}

errors::Status validateLoopbackBaseURL(std::string_view raw) {
  auto u = parse(raw);
  if (!u) return Fail(Errorf("%w: %s is not a valid URL", ErrConfig, kVar));
  if (u->hasUser) return Fail(Errorf("%w: %s must not embed credentials (user:password@…)", ErrConfig, kVar));
  std::string shown = u->String();
  if (u->host.empty()) return Fail(Errorf("%w: %s %q has no host", ErrConfig, kVar, shown));
  if (u->hasQuery) return Fail(Errorf("%w: %s %q must not contain a query string", ErrConfig, kVar, shown));
  if (u->hasFragment) return Fail(Errorf("%w: %s %q must not contain a fragment", ErrConfig, kVar, shown));
  std::string scheme = platform::text::ToLowerASCII(u->scheme);
  if (scheme != "http" && scheme != "https") {
    return Fail(Errorf("%w: %s %q must use http or https", ErrConfig, kVar, shown));
  }
  if (!isLoopbackHost(u->hostname)) {
    return Fail(Errorf(
        "%w: %s %q must point at a loopback host — it is for a local stub, and the account token is sent to this origin",
        ErrConfig, kVar, shown));
  }
  return {};
}

}  // namespace ostrel::config
