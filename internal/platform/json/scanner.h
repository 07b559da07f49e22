// The one JSON grammar check that Parse, Compact, Reindent and the writer's
// raw values share. It walks the text once, left to right, and reports tokens
// to a handler; the first byte that breaks the grammar ends the walk with the
// error text that Go's encoding/json gives for it, so that messages match the
// service's.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "internal/errors/errors.h"
#include "internal/platform/json/json.h"

namespace ostrel::platform::json::detail {

// Where the walk stopped: a byte that does not fit or opens one container
// too many (c >= 0), or the end of the input (c == kEOF).
struct ScanError {
  static constexpr int kNone = -2;
  static constexpr int kEOF = -1;
  int c = kNone;
  const char* context = nullptr;  // "looking for beginning of value", ...
  explicit operator bool() const { return c != kNone; }
};

errors::Error MakeError(const ScanError& e);

// Appends the decoded text of a string literal's inside (already checked by
// Scan): escapes resolved, a lone surrogate and every byte that is not part
// of valid UTF-8 written as U+FFFD. simple: the bytes are the text.
void DecodeInto(std::string& out, std::string_view raw, bool simple);

#if defined(__SSE2__)
// The reader's and the writer's skips over plain text look at sixteen bytes at a time.
inline __m128i Load16(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
#endif

enum class Literal { Null, True, False };

// Byte classes inside a string literal.
enum : unsigned char { kStrPlain = 0, kStrQuote, kStrBackslash, kStrControl, kStrHigh };

inline constexpr std::array<unsigned char, 256> kStringClass = [] {
  std::array<unsigned char, 256> t{};
  for (int i = 0; i < 0x20; ++i) t[static_cast<std::size_t>(i)] = kStrControl;
  t['"'] = kStrQuote;
  t['\\'] = kStrBackslash;
  for (int i = 0x80; i < 0x100; ++i) t[static_cast<std::size_t>(i)] = kStrHigh;
  return t;
}();

// The index of the first byte at or after i that is not plain string text
// ('"', '\\', a control byte or a byte >= 0x80), or n. Sixteen bytes at a
// time where SSE2 is there: string bodies are most of a document.
inline std::size_t SkipStringPlain(const unsigned char* s, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (i + 16 <= n) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    // Signed compare: bytes >= 0x80 are negative, so one test finds them and the controls.
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                     _mm_cmplt_epi8(x, space));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  while (i < n && kStringClass[s[i]] == kStrPlain) ++i;
  return i;
}

inline bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool IsHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Handler interface (all offsets are byte offsets into the source):
//   BeginObject(pos) EndObject(end) BeginArray(pos) EndArray(end)
//   Key(begin, end, simple) String(begin, end, simple): spans include the quotes;
//     simple means no escape and no byte >= 0x80 (the bytes are the text)
//   Number(begin, end) Lit(Literal, begin, end) Comma() Colon()
template <class H>
ScanError Scan(std::string_view src, int maxDepth, H& h) {
  const auto* s = reinterpret_cast<const unsigned char*>(src.data());
  const std::size_t n = src.size();
  std::size_t i = 0;
  // One byte per open container ('o' or 'a'); short-string storage keeps
  // shallow documents free of allocations.
  std::string open;

  auto fail = [](int c, const char* ctx) {
    ScanError e;
    e.c = c;
    e.context = ctx;
    return e;
  };
  auto eof = [] {
    ScanError e;
    e.c = ScanError::kEOF;
    return e;
  };
  auto skipSpace = [&] {
    while (i < n && json::IsSpace(static_cast<char>(s[i]))) ++i;
  };
  // Scans the string literal at s[i] == '"'; leaves i after the closing quote.
  auto scanString = [&](bool& simple) -> ScanError {
    ++i;
    simple = true;
    for (;;) {
      i = SkipStringPlain(s, i, n);
      if (i >= n) return eof();
      switch (kStringClass[s[i]]) {
        case kStrQuote:
          ++i;
          return {};
        case kStrHigh:
          simple = false;
          ++i;
          break;
        case kStrControl:
          return fail(s[i], "in string literal");
        default: {  // backslash
          simple = false;
          ++i;
          if (i >= n) return eof();
          const unsigned char c = s[i];
          switch (c) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
              ++i;
              break;
            case 'u':
              ++i;
              for (int k = 0; k < 4; ++k, ++i) {
                if (i >= n) return eof();
                if (!IsHex(s[i])) return fail(s[i], "in \\u hexadecimal character escape");
              }
              break;
            default:
              return fail(c, "in string escape code");
          }
        }
      }
    }
  };

  enum class State { Value, Key, After };
  State st = State::Value;
  skipSpace();
  for (;;) {
    switch (st) {
      case State::Value: {
        if (i >= n) return eof();
        const unsigned char c = s[i];
        switch (c) {
          case '{':
          case '[': {
            if (static_cast<long long>(open.size()) >= maxDepth) return fail(c, "exceeded max depth");
            const bool obj = c == '{';
            if (obj) {
              h.BeginObject(i);
            } else {
              h.BeginArray(i);
            }
            open.push_back(obj ? 'o' : 'a');
            ++i;
            skipSpace();
            if (i >= n) return eof();
            if (s[i] == (obj ? '}' : ']')) {
              open.pop_back();
              ++i;
              if (obj) {
                h.EndObject(i);
              } else {
                h.EndArray(i);
              }
              st = State::After;
            } else {
              st = obj ? State::Key : State::Value;
            }
            break;
          }
          case '"': {
            const std::size_t b = i;
            bool simple;
            if (ScanError e = scanString(simple)) return e;
            h.String(b, i, simple);
            st = State::After;
            break;
          }
          case '-': case '0': case '1': case '2': case '3': case '4':
          case '5': case '6': case '7': case '8': case '9': {
            const std::size_t b = i;
            if (s[i] == '-') {
              ++i;
              if (i >= n) return eof();
              if (!IsDigit(s[i])) return fail(s[i], "in numeric literal");
            }
            if (s[i] == '0') {
              ++i;
            } else {
              while (i < n && IsDigit(s[i])) ++i;
            }
            if (i < n && s[i] == '.') {
              ++i;
              if (i >= n) return eof();
              if (!IsDigit(s[i])) return fail(s[i], "after decimal point in numeric literal");
              while (i < n && IsDigit(s[i])) ++i;
            }
            if (i < n && (s[i] == 'e' || s[i] == 'E')) {
              ++i;
              if (i >= n) return eof();
              if (s[i] == '+' || s[i] == '-') {
                ++i;
                if (i >= n) return eof();
              }
              if (!IsDigit(s[i])) return fail(s[i], "in exponent of numeric literal");
              while (i < n && IsDigit(s[i])) ++i;
            }
            h.Number(b, i);
            st = State::After;
            break;
          }
          case 't':
          case 'f':
          case 'n': {
            const char* word = c == 't' ? "true" : c == 'f' ? "false" : "null";
            static constexpr const char* kTrue[] = {nullptr, "in literal true (expecting 'r')",
                                                    "in literal true (expecting 'u')",
                                                    "in literal true (expecting 'e')"};
            static constexpr const char* kFalse[] = {nullptr, "in literal false (expecting 'a')",
                                                     "in literal false (expecting 'l')",
                                                     "in literal false (expecting 's')",
                                                     "in literal false (expecting 'e')"};
            static constexpr const char* kNull[] = {nullptr, "in literal null (expecting 'u')",
                                                    "in literal null (expecting 'l')",
                                                    "in literal null (expecting 'l')"};
            const char* const* ctx = c == 't' ? kTrue : c == 'f' ? kFalse : kNull;
            const std::size_t b = i;
            const std::size_t len = std::char_traits<char>::length(word);
            for (std::size_t k = 1; k < len; ++k) {
              if (b + k >= n) return eof();
              if (s[b + k] != static_cast<unsigned char>(word[k])) return fail(s[b + k], ctx[k]);
            }
            i = b + len;
            h.Lit(c == 't' ? Literal::True : c == 'f' ? Literal::False : Literal::Null, b, i);
            st = State::After;
            break;
          }
          default:
            return fail(c, "looking for beginning of value");
        }
        break;
      }
      case State::Key: {
        if (i >= n) return eof();
        if (s[i] != '"') return fail(s[i], "looking for beginning of object key string");
        const std::size_t b = i;
        bool simple;
        if (ScanError e = scanString(simple)) return e;
        h.Key(b, i, simple);
        skipSpace();
        if (i >= n) return eof();
        if (s[i] != ':') return fail(s[i], "after object key");
        h.Colon();
        ++i;
        skipSpace();
        st = State::Value;
        break;
      }
      case State::After: {
        skipSpace();
        if (open.empty()) {
          if (i < n) return fail(s[i], "after top-level value");
          return {};
        }
        if (i >= n) return eof();
        const unsigned char c = s[i];
        const bool obj = open.back() == 'o';
        if (c == ',') {
          h.Comma();
          ++i;
          skipSpace();
          st = obj ? State::Key : State::Value;
        } else if (c == (obj ? '}' : ']')) {
          open.pop_back();
          ++i;
          if (obj) {
            h.EndObject(i);
          } else {
            h.EndArray(i);
          }
        } else {
          return fail(c, obj ? "after object key:value pair" : "after array element");
        }
        break;
      }
    }
  }
}

}  // namespace ostrel::platform::json::detail
