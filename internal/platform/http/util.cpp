// Header lists, escaping and gzip: what the HTTP layer does without a network.
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "internal/platform/text/text.h"
#include "internal/platform/http/http.h"

namespace ostrel::platform::http {

namespace {

// The c != 0 test is needed because strchr also matches the terminating zero, so a NUL byte would
// otherwise count as a token character.
bool isTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

constexpr char kHex[] = "0123456789ABCDEF";

// Writes one byte as '%' plus two upper-case hex digits, high nibble first: a blank (0x20) becomes
// "%20".
void appendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// The scheme before the first ":", or nothing when what precedes it cannot be one.
std::string_view schemeOf(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  for (std::size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // The first character must be a letter, later ones may also be digits, '+', '-' or '.': "1a:b"
    // has no scheme.
    bool ok = letter || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return {};
  }
  return url.substr(0, colon);
}

}  // namespace

errors::Result<URLParts> ParseURL(std::string_view url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return errors::Fail(errors::New("invalid control character in URL"));
  }
  if (!platform::text::ValidPercentEscapes(url)) return errors::Fail(errors::New("invalid URL escape"));
  URLParts parts;
  // Query and fragment are dropped; with neither present, find_first_of gives npos and substr
  // keeps the whole text.
  url = url.substr(0, url.find_first_of("?#"));
  std::string_view scheme = schemeOf(url);
  parts.Scheme = std::string(scheme);
  if (!scheme.empty()) url.remove_prefix(scheme.size() + 1);
  // Without a scheme, or with one not followed by "//", the rest is the path: "mailto:x" gives
  // Path "x".
  if (scheme.empty() || !url.starts_with("//")) {
    parts.Path = std::string(url);
    return parts;
  }
  std::string_view authority = url.substr(2);
  authority = authority.substr(0, authority.find('/'));
  parts.Path = std::string(url.substr(2 + authority.size()));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return errors::Fail(errors::New("missing ']' in host"));
    // The brackets are dropped: "[::1]" gives host "::1".
    host = host.substr(1, close - 1);
  } else if (auto c = host.find(':'); c != std::string_view::npos) {
    std::string_view port = host.substr(c + 1);
    // The port must be digits only; an empty port passes, so "h:" yields host "h".
    if (port.find_first_not_of("0123456789") != std::string_view::npos) {
      return errors::Fail(errors::Errorf("invalid port %q after host", ":" + std::string(port)));
    }
    host = host.substr(0, c);
  }
  parts.Host = std::string(host);
  return parts;
}

void Headers::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::Set(std::string name, std::string value) {
  // Del removes the name in every letter case first, so the new field stands alone, last in the
  // list.
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return platform::text::EqualFoldASCII(f.first, name); });
}

// An absent name and an empty value both give ""; Has tells them apart.
std::string Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (platform::text::EqualFoldASCII(f.first, name)) return f.second;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return platform::text::EqualFoldASCII(f.first, name); });
}

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    // A name holding any non-token byte, such as a blank, is returned unchanged.
    if (!isTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? platform::text::ToUpperASCII(c) : platform::text::ToLowerASCII(c);
    // The first letter and each letter after a '-' are raised, the rest lowered: "content-TYPE"
    // becomes "Content-Type".
    upper = c == '-';
  }
  return out;
}

std::string OpError::Text() const {
  std::string s = Op;
  if (!Net.empty()) s += " " + Net;
  if (!Addr.empty()) s += " " + Addr;
  s += ": ";
  s += Cause;
  return s;
}

// '/' is escaped too, so "a b/c" becomes "a%20b%2Fc".
std::string PathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // Sub-delimiters that are harmless inside one segment stay as they are.
    if (unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out += static_cast<char>(c);
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

// A blank becomes '+' and a literal '+' is escaped, so the two stay apart: "a b+c" gives
// "a+b%2Bc".
std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

errors::Result<std::string> Gzip(std::string_view data) {
  z_stream zs{};
  // windowBits 15 + 16 selects the gzip wrapper.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return errors::Fail(errors::New("gzip: cannot initialise the compressor"));
  }
  std::string out;
  char buf[1 << 16];
  std::size_t pos = 0;
  int rc = Z_OK;
  do {
    if (zs.avail_in == 0 && pos < data.size()) {
      // avail_in is a uInt, so input goes in at most 1 GiB at a time, refilled once zlib has taken
      // the previous piece.
      std::size_t n = std::min<std::size_t>(data.size() - pos, 1U << 30);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + pos));
      zs.avail_in = static_cast<uInt>(n);
      pos += n;
    }
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    // Z_FINISH goes with the last piece; each call drains up to 64 KiB into out, and any code but
    // Z_OK or Z_BUF_ERROR ends the loop.
    rc = deflate(&zs, pos == data.size() ? Z_FINISH : Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK || rc == Z_BUF_ERROR);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return errors::Fail(errors::New("gzip: compression failed"));
  return out;
}

}  // namespace ostrel::platform::http
