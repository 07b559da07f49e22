// Proxy choice from HTTPS_PROXY, HTTP_PROXY and NO_PROXY (either case), made
// here rather than by libcurl so that the rules are the ones users know from
// other command-line tools and so that a loopback host is never proxied.
#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "internal/platform/http/http.h"
#include "internal/platform/text/text.h"

namespace ostrel::platform::http {

namespace {

std::string envAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return {};
}

// An address as 16 bytes; IPv4 addresses are held in their IPv4-mapped form.
struct IP {
  std::array<unsigned char, 16> b{};
  bool v4 = false;
};

std::optional<IP> parseIP(std::string_view s) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  std::string z(s);
  IP ip;
  in_addr a4{};
  if (inet_pton(AF_INET, z.c_str(), &a4) == 1) {
    ip.b[10] = ip.b[11] = 0xff;
    std::memcpy(ip.b.data() + 12, &a4, 4);
    ip.v4 = true;
    return ip;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, z.c_str(), &a6) == 1) {
    std::memcpy(ip.b.data(), &a6, 16);
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    ip.v4 = std::memcmp(ip.b.data(), mapped, 12) == 0;
    return ip;
  }
  return std::nullopt;
}

bool isLoopback(const IP& ip) {
  if (ip.v4) return ip.b[12] == 127;
  static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.b.data(), one, 16) == 0;
}

bool inPrefix(const IP& ip, const IP& net, int bits) {
  for (int i = 0; i < 128 && bits > 0; i += 8, bits -= 8) {
    auto idx = static_cast<std::size_t>(i / 8);
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((ip.b[idx] & mask) != (net.b[idx] & mask)) return false;
  }
  return true;
}

// Splits "host:port", "[v6]:port" or a bare host; port is empty when absent.
void splitHostPort(std::string_view s, std::string_view& host, std::string_view& port) {
  port = {};
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    if (close != std::string_view::npos) {
      host = s.substr(1, close - 1);
      if (close + 1 < s.size() && s[close + 1] == ':') port = s.substr(close + 2);
      return;
    }
  }
  auto colon = s.rfind(':');
  if (colon != std::string_view::npos && s.find(':') == colon) {
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    return;
  }
  host = s;  // a bare host, or an IPv6 address without brackets
}

// Whether one NO_PROXY entry covers host:port.
bool noProxyMatches(std::string_view entry, const std::string& host, const std::optional<IP>& hostIP,
                    const std::string& port) {
  if (entry == "*") return true;
  // CIDR range.
  if (auto slash = entry.find('/'); slash != std::string_view::npos) {
    auto net = parseIP(entry.substr(0, slash));
    std::string bitsText(entry.substr(slash + 1));
    if (!net || !hostIP || bitsText.empty() || bitsText.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    int bits = std::atoi(bitsText.c_str());
    if (net->v4) {
      if (!hostIP->v4 || bits > 32) return false;
      bits += 96;
    } else if (bits > 128) {
      return false;
    }
    return inPrefix(*hostIP, *net, bits);
  }
  std::string_view ehost, eport;
  if (parseIP(entry)) {
    ehost = entry;  // a bare address (IPv6 colons are not a port)
  } else {
    splitHostPort(entry, ehost, eport);
  }
  if (!eport.empty() && eport != port) return false;
  if (auto eip = parseIP(ehost)) return hostIP && eip->b == hostIP->b;
  if (hostIP || ehost.empty()) return false;
  // "*.example.com" and ".example.com" cover the subdomains only;
  // "example.com" covers the domain and its subdomains.
  std::string pattern(ehost);
  if (pattern.rfind("*.", 0) == 0) pattern = pattern.substr(1);
  bool matchSelf = pattern.front() != '.';
  if (matchSelf) pattern = std::string(".") + pattern;
  if (host.size() > pattern.size() && host.compare(host.size() - pattern.size(), pattern.size(), pattern) == 0) {
    return true;
  }
  return matchSelf && host == pattern.substr(1);
}

}  // namespace

ProxyEnv ProxyEnv::FromEnvironment() {
  ProxyEnv e;
  e.HTTPProxy = envAny("HTTP_PROXY", "http_proxy");
  e.HTTPSProxy = envAny("HTTPS_PROXY", "https_proxy");
  e.NoProxy = envAny("NO_PROXY", "no_proxy");
  return e;
}

bool IsLoopbackHost(std::string_view host) {
  std::string h = text::ToLowerASCII(host);
  if (h == "localhost") return true;
  auto ip = parseIP(h);
  return ip && isLoopback(*ip);
}

std::string ProxyFor(const ProxyEnv& env, std::string_view scheme, std::string_view hostIn, int port) {
  std::string s = text::ToLowerASCII(scheme);
  std::string proxy = s == "https" ? env.HTTPSProxy : s == "http" ? env.HTTPProxy : std::string();
  if (proxy.empty()) return {};
  std::string host = text::ToLowerASCII(hostIn);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || IsLoopbackHost(host)) return {};
  auto hostIP = parseIP(host);
  std::string portText = std::to_string(port);
  std::string_view rest = env.NoProxy;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string entry = text::ToLowerASCII(text::TrimASCIISpace(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (!entry.empty() && noProxyMatches(entry, host, hostIP, portText)) return {};
  }
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

}  // namespace ostrel::platform::http
