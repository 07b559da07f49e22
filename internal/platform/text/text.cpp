/*
 * UTF-8 and ASCII text helpers, plus Go-style duration formatting and parsing. DecodeRune is the
 * core step. It returns a rune and its byte count, and an invalid byte comes back as the
 * replacement char with size 1. ValidUTF8, ToValidUTF8, Quote and TrimSpace all walk a string with
 * it and use that size-1 signal to spot bad bytes. IsPrint looks up non-ASCII runes in a sorted
 * table of ranges. FormatDuration builds its text back to front, and ParseDuration sums its unit
 * segments in an unsigned 64-bit total.
 */
#include "internal/platform/text/text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace ostrel::platform::text {

namespace {

struct Range {
  char32_t lo, hi;
};

// IsPrint binary-searches this table, so the ranges must be sorted by lo and must not overlap.
constexpr Range kPrintable[] = {
#include "internal/platform/text/printable_table.inc"
};

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, std::uint32_t v, int digits) {
  // Emits nibbles from the most significant first: v=0x1b with 2 digits gives "1b".
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xF];
}

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  // Empty input gives size 0, which callers can tell apart from the size-1 result for an invalid
  // byte.
  if (s.empty()) return {kReplacementChar, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](std::size_t i) { return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Starting at C2 rejects C0 and C1, which can only encode overlong two-byte forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (cont(1)) return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (at(1) & 0x3F)), 2};
    return {kReplacementChar, 1};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {kReplacementChar, 1};
    // Overlong forms and UTF-16 surrogates are invalid.
    if (b0 == 0xE0 && at(1) < 0xA0) return {kReplacementChar, 1};
    if (b0 == 0xED && at(1) > 0x9F) return {kReplacementChar, 1};
    return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F)), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {kReplacementChar, 1};
    // The F0 check rejects overlong four-byte forms, and the F4 check keeps results at or below
    // U+10FFFF.
    if (b0 == 0xF0 && at(1) < 0x90) return {kReplacementChar, 1};
    if (b0 == 0xF4 && at(1) > 0x8F) return {kReplacementChar, 1};
    return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((at(1) & 0x3F) << 12) | ((at(2) & 0x3F) << 6) |
                                  (at(3) & 0x3F)),
            4};
  }
  return {kReplacementChar, 1};
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values past U+10FFFF have no UTF-8 form, so they are written as the replacement
  // char.
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kReplacementChar;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool ValidUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    auto d = DecodeRune(s.substr(i));
    // A real encoded U+FFFD has size 3 and counts as valid; only the size-1 case marks a bad byte.
    if (d.rune == kReplacementChar && d.size == 1) return false;
    i += static_cast<std::size_t>(d.size);
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  // Valid input is returned as an unchanged copy.
  if (ValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    auto d = DecodeRune(s.substr(i));
    if (d.rune == kReplacementChar && d.size == 1) {
      // Each invalid byte becomes its own replacement char, so two bad bytes give two of them.
      AppendRune(out, kReplacementChar);
    } else {
      out.append(s.substr(i, static_cast<std::size_t>(d.size)));
    }
    i += static_cast<std::size_t>(d.size);
  }
  return out;
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // upper_bound finds the first range whose lo is above r. The range before it is the only one
  // that can contain r.
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                             [](char32_t v, const Range& rg) { return v < rg.lo; });
  if (it == std::begin(kPrintable)) return false;
  --it;
  return r <= it->hi;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    auto d = DecodeRune(s.substr(i));
    char32_t r = d.rune;
    if (r == kReplacementChar && d.size == 1) {
      out += "\\x";
      // An invalid byte is written as its raw value, such as \xff, so the output keeps the
      // original bytes.
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      // Printable runes are copied as their source bytes rather than being encoded again.
      out.append(s.substr(i, static_cast<std::size_t>(d.size)));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            appendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, r, 4);
          } else {
            out += "\\U";
            appendHex(out, r, 8);
          }
      }
    }
    i += static_cast<std::size_t>(d.size);
  }
  out += '"';
  return out;
}

bool IsSpace(char32_t r) {
  if (r < 0x80) return IsASCIISpace(static_cast<char>(r));
  switch (r) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // Also covers the run of space characters from U+2000 to U+200A.
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t begin = 0, end = 0;
  bool seen = false;
  for (std::size_t i = 0; i < s.size();) {
    auto d = DecodeRune(s.substr(i));
    const auto size = static_cast<std::size_t>(d.size);
    // An invalid byte decodes as U+FFFD, which is not white space.
    if (!IsSpace(d.rune)) {
      if (!seen) begin = i;
      seen = true;
      end = i + size;
    }
    i += size;
  }
  // When every rune is white space, this returns an empty view that does not point into s.
  return seen ? s.substr(begin, end - begin) : std::string_view();
}

std::string_view TrimASCIISpace(std::string_view s) {
  while (!s.empty() && IsASCIISpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsASCIISpace(s.back())) s.remove_suffix(1);
  return s;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLowerASCII(a[i]) != ToLowerASCII(b[i])) return false;
  }
  return true;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerASCII(c);
  return out;
}

bool ValidPercentEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Needs two characters after the %: "%4" fails and "%41" passes.
    if (i + 2 >= s.size()) return false;
    if (!IsHexDigit(s[i + 1]) || !IsHexDigit(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

std::string LowerFirstLetter(std::string s) {
  const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  // Lowercases the first letter unless the second is also uppercase: "Failed" gives "failed",
  // while "EOF" is unchanged.
  if (!s.empty() && upper(s[0]) && !(s.size() > 1 && upper(s[1]))) s[0] = ToLowerASCII(s[0]);
  return s;
}

namespace {

// Writes the fraction of v with prec digits, omitting trailing zeros (and the
// point when nothing is left); returns v with those digits removed.
std::uint64_t fmtFrac(std::string& rev, std::uint64_t v, int prec) {
  // Digits arrive least significant first, so trailing zeros are skipped until the first nonzero
  // digit. For v=1500 and prec 3, rev gets "5.", and the call returns 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    std::uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) rev += static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) rev += '.';
  return v;
}

void fmtInt(std::string& rev, std::uint64_t v) {
  if (v == 0) {
    rev += '0';
    return;
  }
  while (v > 0) {
    rev += static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  // Built back to front, then reversed.
  std::string rev;
  std::int64_t n = d.count();
  bool neg = n < 0;
  // Takes the magnitude in two's complement form, so the most negative count maps to 2^63 without
  // signed overflow.
  std::uint64_t u = neg ? (~static_cast<std::uint64_t>(n) + 1) : static_cast<std::uint64_t>(n);
  constexpr std::uint64_t kSecond = 1000000000ULL;
  // Below one second, one unit is picked by size: 1500 ns gives "1.5µs", and 999 ns gives "999ns"
  // with no fraction.
  if (u < kSecond) {
    int prec = 0;
    rev += 's';
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0;
      rev += 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      rev += "\xB5\xC2";  // "µ", reversed bytes
    } else {
      prec = 6;
      rev += 'm';
    }
    u = fmtFrac(rev, u, prec);
    fmtInt(rev, u);
  } else {
    rev += 's';
    // For 90s the fraction is all zeros, so no point is written. Seconds print as 90%60 = 30, then
    // 1 minute, which gives "1m30s".
    u = fmtFrac(rev, u, 9);
    fmtInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev += 'm';
      fmtInt(rev, u % 60);
      u /= 60;
      // Hours take no modulo, so 25 hours prints as "25h0m0s".
      if (u > 0) {
        rev += 'h';
        fmtInt(rev, u);
      }
    }
  }
  if (neg) rev += '-';
  return std::string(rev.rbegin(), rev.rend());
}

std::expected<std::chrono::nanoseconds, std::string> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return std::unexpected("time: invalid duration " + Quote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero, with or without a sign, is the only value allowed without a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  constexpr std::uint64_t kMax = 1ULL << 63;
  std::uint64_t total = 0;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    // Integer part.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (v > kMax / 10) return invalid();
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kMax) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction part.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        // Digits past what fits in 64 bits are consumed but ignored, so extra precision drops out
        // instead of causing an error.
        if (overflow) continue;
        if (f > (kMax - 1) / 10) {
          overflow = true;
          continue;
        }
        std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (y > kMax) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // A lone "." with no digits on either side is rejected, while ".5s" and "5.s" are accepted.
    if (!pre && !post) return invalid();
    std::size_t k = 0;
    for (; k < s.size(); ++k) {
      if (s[k] == '.' || isDigit(s[k])) break;
    }
    // A number with no letters after it, such as the 5 in "1h5", has no unit and is an error.
    if (k == 0) return std::unexpected("time: missing unit in duration " + Quote(orig));
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    std::uint64_t unit = 0;
    if (u == "ns") unit = 1;
    else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") unit = 1000;
    else if (u == "ms") unit = 1000000;
    else if (u == "s") unit = 1000000000ULL;
    else if (u == "m") unit = 60ULL * 1000000000ULL;
    else if (u == "h") unit = 3600ULL * 1000000000ULL;
    else return std::unexpected("time: unknown unit " + Quote(u) + " in duration " + Quote(orig));
    if (v > kMax / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // The fraction is scaled in floating point: for "1.5h", f=5 and scale=10, so 3600e9/10*5
      // adds 1800e9 ns.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid();
    }
    // Segments such as "1h30m" are added together into one total.
    total += v;
    if (total > kMax) return invalid();
  }
  if (neg) {
    return std::chrono::nanoseconds(static_cast<std::int64_t>(~total + 1));
  }
  if (total > kMax - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

}  // namespace ostrel::platform::text
