// Text helpers written once: quoting, UTF-8 decoding and durations.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace ostrel::platform::text {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // kReplacementChar for an invalid byte
  int size;       // bytes consumed: 1 for an invalid byte, 0 only for empty input
};

// Decodes the first character of s. An invalid or truncated sequence consumes
// exactly one byte and yields U+FFFD (so the caller resumes at the next byte).
DecodedRune DecodeRune(std::string_view s);

// Appends the UTF-8 encoding of r (U+FFFD for surrogates and values beyond U+10FFFF).
void AppendRune(std::string& out, char32_t r);

bool ValidUTF8(std::string_view s);

// Replaces every byte that is not part of valid UTF-8 with U+FFFD, one per byte.
std::string ToValidUTF8(std::string_view s);

// Whether a character counts as printable: letters, marks, numbers,
// punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);

// Double-quoted form of s: backslash before '"' and '\\'; \a \b \f \n \r \t \v
// for those controls; \xNN for other bytes below 0x80 that are not printable
// and for invalid bytes; \uNNNN or \UNNNNNNNN for other non-printable
// characters; every printable character as itself.
std::string Quote(std::string_view s);

// White space in the Unicode sense: the ASCII blanks, U+0085, U+00A0 and the
// other characters with the White_Space property.
bool IsSpace(char32_t r);
// s without leading and trailing Unicode white space (an invalid byte is not space).
std::string_view TrimSpace(std::string_view s);
// The ASCII blanks: space, \t, \n, \v, \f and \r.
constexpr bool IsASCIISpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
// s without leading and trailing ASCII blanks.
std::string_view TrimASCIISpace(std::string_view s);

// Only the letters A to Z change; every other byte, UTF-8 included, stays.
constexpr char ToLowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ToUpperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
std::string ToLowerASCII(std::string_view s);

// The value of a hexadecimal digit in either letter case; -1 for any other byte.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr bool IsHexDigit(char c) { return HexDigitValue(c) >= 0; }
// Whether every "%" in s starts a two-digit hexadecimal escape, as in a URL.
bool ValidPercentEscapes(std::string_view s);
// Equal when ASCII letters are compared without their case.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// A system or library message made ready to follow a colon in an error text:
// its first letter in lower case ("No such file or directory" -> "no such
// file or directory"), except where the first word is an initialism ("SSL
// connect error" stays as it is).
std::string LowerFirstLetter(std::string s);

// "15m0s", "1.5s", "500ms", "0s", "2h3m4.5s", "-1s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Parses a signed sequence of decimal numbers with units ns, us, µs, μs, ms, s, m, h
// ("15m", "1.5s", "1h30m"). A bare "0" is allowed. On failure the text is the
// message a user sees: time: invalid duration "soon".
std::expected<std::chrono::nanoseconds, std::string> ParseDuration(std::string_view s);

}  // namespace ostrel::platform::text
