/*
 * Checks proxy choice, NO_PROXY matching, reading of the proxy variables, header keys, escaping,
 * gzip and URL parsing, mostly through tables of cases run in a loop. The proxy cases build
 * ProxyEnv values directly, so only the FromEnvironment test depends on the process's variables.
 * Each row is streamed into its failure message, so a failing row names itself.
 */
#include <gtest/gtest.h>

#include "internal/platform/http/http.h"
#include "testing/fake_account.h"
#include "testing/support.h"

namespace ostrel::platform::http {
namespace {

using ostrel::testing::ScopedEnv;

// One row: the environment and target given to ProxyFor, and the proxy URL expected back.
struct ProxyCase {
  const char* name;
  ProxyEnv env;
  const char* scheme;
  const char* host;
  int port;
  const char* want;  // "" for a direct connection
};

TEST(ProxyFor, FollowsTheStandardVariables) {
  // The fields run HTTPProxy, HTTPSProxy, NoProxy, so hp serves http, sp serves https, and no host
  // is exempt.
  const ProxyEnv both{"http://hp:8080", "http://sp:3128", ""};
  const ProxyCase cases[] = {
      {"https uses HTTPS_PROXY", both, "https", "api.example.com", 443, "http://sp:3128"},
      {"http uses HTTP_PROXY", both, "http", "api.example.com", 80, "http://hp:8080"},
      {"https without HTTPS_PROXY is direct", {"http://hp:8080", "", ""}, "https", "api.example.com", 443, ""},
      {"a proxy without scheme is http", {"", "sp:3128", ""}, "https", "api.example.com", 443, "http://sp:3128"},
      {"user information is kept for the proxy", {"", "http://u:p@sp:1", ""}, "https", "a.example", 443,
       "http://u:p@sp:1"},
      {"IPv4 loopback is never proxied", both, "http", "127.0.0.1", 8080, ""},
      {"all of 127/8 is loopback", both, "http", "127.9.8.7", 80, ""},
      {"IPv6 loopback is never proxied", both, "http", "::1", 80, ""},
      {"bracketed IPv6 loopback", both, "http", "[::1]", 80, ""},
      {"localhost in any case", both, "http", "LocalHost", 80, ""},
      {"a name that merely starts like localhost is proxied", both, "http", "localhost.example", 80,
       "http://hp:8080"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProxyFor(c.env, c.scheme, c.host, c.port), c.want) << c.name;
  }
}

TEST(ProxyFor, NoProxyEntries) {
  struct C {
    const char* noProxy;
    const char* host;
    int port;
    bool direct;
  };
  // Worked case: ".example.com" keeps its leading dot and so covers subdomains only, and
  // "example.com" is not longer than that pattern, so it is proxied. "example.com" becomes the
  // suffix ".example.com", which "badexample.com" lacks, so that host is proxied too.
  const C cases[] = {
      {"*", "anything.example", 443, true},
      {"example.com", "example.com", 443, true},
      {"example.com", "api.example.com", 443, true},
      {"example.com", "badexample.com", 443, false},
      {".example.com", "example.com", 443, false},
      {".example.com", "api.example.com", 443, true},
      {"*.example.com", "example.com", 443, false},
      {"*.example.com", "deep.api.example.com", 443, true},
      {" other.org , Example.COM ", "api.example.com", 443, true},
      {"example.com:8443", "example.com", 443, false},
      {"example.com:8443", "example.com", 8443, true},
      {"10.0.0.0/8", "10.1.2.3", 443, true},
      {"10.0.0.0/8", "11.0.0.1", 443, false},
      {"192.168.1.5", "192.168.1.5", 443, true},
      {"192.168.1.5", "192.168.1.6", 443, false},
      {"fd00::/8", "fd12::1", 443, true},
      {"fd00::/8", "fe80::1", 443, false},
      {"10.0.0.0/8", "ten.example", 443, false},
      {"", "example.com", 443, false},
  };
  for (const auto& c : cases) {
    // Only HTTPS_PROXY is set, and every request is https to a non-loopback host, so an empty
    // result can only come from a matching NO_PROXY entry. An empty NO_PROXY has no entries.
    ProxyEnv env{"", "http://proxy:3128", c.noProxy};
    std::string got = ProxyFor(env, "https", c.host, c.port);
    EXPECT_EQ(got.empty(), c.direct) << "NO_PROXY=" << c.noProxy << " host=" << c.host << ":" << c.port;
  }
}

TEST(ProxyEnv, UpperCaseFirstThenLowerCase) {
  // envAny ignores an empty value, so the empty HTTP_PROXY falls through to http_proxy, while a
  // non-empty upper-case name wins over its lower-case twin.
  ScopedEnv a("HTTPS_PROXY", "http://upper:1");
  ScopedEnv b("https_proxy", "http://lower:1");
  ScopedEnv c("HTTP_PROXY", "");
  ScopedEnv d("http_proxy", "http://lower-http:1");
  ScopedEnv e("NO_PROXY", std::nullopt);
  ScopedEnv f("no_proxy", "internal.example");
  ProxyEnv env = ProxyEnv::FromEnvironment();
  EXPECT_EQ(env.HTTPSProxy, "http://upper:1");
  EXPECT_EQ(env.HTTPProxy, "http://lower-http:1");  // an empty upper-case value does not count
  EXPECT_EQ(env.NoProxy, "internal.example");
}

TEST(Headers, CanonicalKeysAndCaseInsensitiveLookup) {
  EXPECT_EQ(CanonicalHeaderKey("idempotency-key"), "Idempotency-Key");
  EXPECT_EQ(CanonicalHeaderKey("ACCEPT"), "Accept");
  EXPECT_EQ(CanonicalHeaderKey("x-a-b"), "X-A-B");
  EXPECT_EQ(CanonicalHeaderKey("bad key"), "bad key");
  Headers h;
  h.Add("Retry-After", "5");
  h.Add("retry-after", "6");
  EXPECT_EQ(h.Get("RETRY-AFTER"), "5");
  // Set removes both earlier fields, whose names differ only in case, and leaves a single one.
  h.Set("Retry-After", "7");
  EXPECT_EQ(h.All().size(), 1u);
  EXPECT_EQ(h.Get("retry-after"), "7");
  EXPECT_FALSE(h.Has("Location"));
}

TEST(Escaping, PathSegmentAndQueryValue) {
  EXPECT_EQ(PathEscape("run-1_a.b~c"), "run-1_a.b~c");
  EXPECT_EQ(PathEscape("a/b c?d;e,f"), "a%2Fb%20c%3Fd%3Be%2Cf");
  // These characters stay as they are in a path segment, while the query escape below turns & and
  // + into escapes.
  EXPECT_EQ(PathEscape("x:y@z=1&2+$"), "x:y@z=1&2+$");
  EXPECT_EQ(PathEscape("é"), "%C3%A9");
  EXPECT_EQ(QueryEscape("a b/c?d=e&f+g"), "a+b%2Fc%3Fd%3De%26f%2Bg");
}

TEST(Gzip, OneMemberThatInflatesToTheInput) {
  std::string data;
  for (int i = 0; i < 100000; ++i) data += static_cast<char>('a' + i % 7);
  auto gz = Gzip(data);
  ASSERT_TRUE(gz.has_value());
  EXPECT_LT(gz->size(), data.size());
  // 0x1f 0x8b are the gzip magic bytes that open a member.
  EXPECT_EQ(static_cast<unsigned char>((*gz)[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>((*gz)[1]), 0x8b);
  EXPECT_EQ(ostrel::testing::GunzipForTest(*gz), data);
  EXPECT_EQ(ostrel::testing::GunzipForTest(*Gzip("")), "");
}

TEST(CheckURL, RefusesWhatCannotBeSent) {
  EXPECT_TRUE(CheckURL("http://127.0.0.1:8080/v1-beta/x").has_value());
  auto bad = CheckURL("http://exa mple.com/");
  ASSERT_FALSE(bad.has_value());
  // Only the prefix is fixed, because the rest of the message is libcurl's reason; rfind at
  // position 0 is a starts-with test.
  EXPECT_EQ(bad.error().Text().rfind("parse \"http://exa mple.com/\": ", 0), 0u) << bad.error().Text();
}

TEST(ParseURL, ReadsSchemeAndHostAsGoDoes) {
  struct C {
    std::string url, scheme, host;
  };
  // An empty port after the colon is accepted, a scheme may not begin with a digit, and text
  // without "//" after the scheme has no host.
  const C cases[] = {
      {"https://api.example.com:443/v1", "https", "api.example.com"},
      {"HTTP://user:pw@[::1]:8080/x?q#f", "HTTP", "::1"},
      {"https://h:/v1", "https", "h"},
      {"https:///v1", "https", ""},
      {"mailto:ops@example.com", "mailto", ""},
      {"api.example.com/v1", "", ""},
      {"1http://h/", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto p = ParseURL(c.url);
    ASSERT_TRUE(p.has_value()) << c.url << ": " << p.error().Text();
    EXPECT_EQ(p->Scheme, c.scheme) << c.url;
    EXPECT_EQ(p->Host, c.host) << c.url;
  }
}

TEST(ParseURL, ReadsThePathAsWrittenUpToTheQueryOrFragment) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://releases.example/v1.4.0/ostrelctl.tar.gz?sig=a/b#c/d", "/v1.4.0/ostrelctl.tar.gz"},
      {"https://user:pw@[::1]:8080/a%2Fb/c", "/a%2Fb/c"},
      {"https://h", ""},
      {"https://h?x=/y", ""},
      {"https:///v1", "/v1"},
      {"file:/etc/passwd", "/etc/passwd"},
      {"dist/ostrelctl.tar.gz#top", "dist/ostrelctl.tar.gz"},
      {"1http://h/x", "1http://h/x"},
  };
  for (const auto& [url, want] : cases) {
    auto p = ParseURL(url);
    ASSERT_TRUE(p.has_value()) << url << ": " << p.error().Text();
    EXPECT_EQ(p->Path, want) << url;
  }
}

TEST(ParseURL, RefusesInGosWords) {
  // "%4" fails because two hexadecimal digits must follow the percent sign.
  const std::pair<std::string, std::string> cases[] = {
      {"https://h/a\tb", "invalid control character in URL"},
      {"https://h/\x7f", "invalid control character in URL"},
      {"https://h/%zz", "invalid URL escape"},
      {"https://h/%4", "invalid URL escape"},
      {"https://[::1/v1", "missing ']' in host"},
      {"https://h:8x/v1", "invalid port \":8x\" after host"},
  };
  for (const auto& [url, want] : cases) {
    auto p = ParseURL(url);
    ASSERT_FALSE(p.has_value()) << url;
    EXPECT_EQ(p.error().Text(), want) << url;
  }
}

}  // namespace
}  // namespace ostrel::platform::http
