// The one JSON grammar check that Parse, Compact, Reindent and the writer's
// raw values share. It walks the text once, left to right, and reports tokens
// to a handler; the first byte that breaks the grammar ends the walk with an
// error that names that byte and what was expected there ("invalid character
// 'x' looking for beginning of value"), the wording the service uses too.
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
#include "internal/platform/text/text.h"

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

inline bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Handler interface (all offsets are byte offsets into the source):
//   BeginObject(pos) EndObject(end) BeginArray(pos) EndArray(end)
//   Key(begin, end, simple) String(begin, end, simple): spans include the quotes;
//     simple means no escape and no byte >= 0x80 (the bytes are the text)
//   Number(begin, end) Lit(Literal, begin, end) Comma() Colon()
template <class H>
class Scanner {
 public:
  Scanner(std::string_view src, int maxDepth, H& h)
      : s_(reinterpret_cast<const unsigned char*>(src.data())), n_(src.size()), maxDepth_(maxDepth), h_(h) {}

  ScanError Run() {
    State st = State::Value;
    skipSpace();
    for (;;) {
      ScanError e;
      switch (st) {
        case State::Value: e = value(st); break;
        case State::Key: e = key(st); break;
        case State::After:
          skipSpace();
          if (open_.empty()) {
            if (i_ < n_) return fail(s_[i_], "after top-level value");
            return {};
          }
          e = after(st);
          break;
      }
      if (e) return e;
    }
  }

 private:
  // What the next token may be: a value, an object key, or what follows a
  // value (a comma, a closing bracket, or the end).
  enum class State { Value, Key, After };

  static ScanError fail(int c, const char* ctx) {
    ScanError e;
    e.c = c;
    e.context = ctx;
    return e;
  }
  static ScanError eof() { return fail(ScanError::kEOF, nullptr); }

  void skipSpace() {
    while (i_ < n_ && json::IsSpace(static_cast<char>(s_[i_]))) ++i_;
  }

  ScanError value(State& st) {
    if (i_ >= n_) return eof();
    const unsigned char c = s_[i_];
    switch (c) {
      case '{':
      case '[':
        return openContainer(c == '{', st);
      case '"': {
        const std::size_t b = i_;
        bool simple;
        if (ScanError e = string(simple)) return e;
        h_.String(b, i_, simple);
        st = State::After;
        return {};
      }
      case '-': case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        if (ScanError e = number()) return e;
        st = State::After;
        return {};
      case 't':
      case 'f':
      case 'n':
        if (ScanError e = literal(c)) return e;
        st = State::After;
        return {};
      default:
        return fail(c, "looking for beginning of value");
    }
  }

  ScanError openContainer(bool obj, State& st) {
    const unsigned char c = s_[i_];
    if (static_cast<long long>(open_.size()) >= maxDepth_) return fail(c, "exceeded max depth");
    if (obj) {
      h_.BeginObject(i_);
    } else {
      h_.BeginArray(i_);
    }
    open_.push_back(obj ? 'o' : 'a');
    ++i_;
    skipSpace();
    if (i_ >= n_) return eof();
    if (s_[i_] == (obj ? '}' : ']')) {
      closeContainer(obj);
      st = State::After;
    } else {
      st = obj ? State::Key : State::Value;
    }
    return {};
  }

  void closeContainer(bool obj) {
    open_.pop_back();
    ++i_;
    if (obj) {
      h_.EndObject(i_);
    } else {
      h_.EndArray(i_);
    }
  }

  // The string literal at s_[i_] == '"'; leaves i_ after the closing quote.
  ScanError string(bool& simple) {
    ++i_;
    simple = true;
    for (;;) {
      i_ = SkipStringPlain(s_, i_, n_);
      if (i_ >= n_) return eof();
      switch (kStringClass[s_[i_]]) {
        case kStrQuote:
          ++i_;
          return {};
        case kStrHigh:
          simple = false;
          ++i_;
          break;
        case kStrControl:
          return fail(s_[i_], "in string literal");
        default:  // backslash
          simple = false;
          if (ScanError e = escape()) return e;
      }
    }
  }

  // The escape at s_[i_] == '\\'.
  ScanError escape() {
    ++i_;
    if (i_ >= n_) return eof();
    const unsigned char c = s_[i_];
    switch (c) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        ++i_;
        return {};
      case 'u':
        ++i_;
        for (int k = 0; k < 4; ++k, ++i_) {
          if (i_ >= n_) return eof();
          if (!text::IsHexDigit(static_cast<char>(s_[i_]))) {
            return fail(s_[i_], "in \\u hexadecimal character escape");
          }
        }
        return {};
      default:
        return fail(c, "in string escape code");
    }
  }

  ScanError number() {
    const std::size_t b = i_;
    if (s_[i_] == '-') {
      ++i_;
      if (i_ >= n_) return eof();
      if (!IsDigit(s_[i_])) return fail(s_[i_], "in numeric literal");
    }
    if (s_[i_] == '0') {
      ++i_;
    } else {
      skipDigits();
    }
    if (i_ < n_ && s_[i_] == '.') {
      ++i_;
      if (i_ >= n_) return eof();
      if (!IsDigit(s_[i_])) return fail(s_[i_], "after decimal point in numeric literal");
      skipDigits();
    }
    if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ >= n_) return eof();
      if (s_[i_] == '+' || s_[i_] == '-') {
        ++i_;
        if (i_ >= n_) return eof();
      }
      if (!IsDigit(s_[i_])) return fail(s_[i_], "in exponent of numeric literal");
      skipDigits();
    }
    h_.Number(b, i_);
    return {};
  }

  void skipDigits() {
    while (i_ < n_ && IsDigit(s_[i_])) ++i_;
  }

  // true, false or null, starting with c.
  ScanError literal(unsigned char c) {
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
    const std::size_t b = i_;
    const std::size_t len = std::char_traits<char>::length(word);
    for (std::size_t k = 1; k < len; ++k) {
      if (b + k >= n_) return eof();
      if (s_[b + k] != static_cast<unsigned char>(word[k])) return fail(s_[b + k], ctx[k]);
    }
    i_ = b + len;
    h_.Lit(c == 't' ? Literal::True : c == 'f' ? Literal::False : Literal::Null, b, i_);
    return {};
  }

  ScanError key(State& st) {
    if (i_ >= n_) return eof();
    if (s_[i_] != '"') return fail(s_[i_], "looking for beginning of object key string");
    const std::size_t b = i_;
    bool simple;
    if (ScanError e = string(simple)) return e;
    h_.Key(b, i_, simple);
    skipSpace();
    if (i_ >= n_) return eof();
    if (s_[i_] != ':') return fail(s_[i_], "after object key");
    h_.Colon();
    ++i_;
    skipSpace();
    st = State::Value;
    return {};
  }

  // After a value inside a container (white space already skipped).
  ScanError after(State& st) {
    if (i_ >= n_) return eof();
    const unsigned char c = s_[i_];
    const bool obj = open_.back() == 'o';
    if (c == ',') {
      h_.Comma();
      ++i_;
      skipSpace();
      st = obj ? State::Key : State::Value;
    } else if (c == (obj ? '}' : ']')) {
      closeContainer(obj);
    } else {
      return fail(c, obj ? "after object key:value pair" : "after array element");
    }
    return {};
  }

  const unsigned char* s_;
  std::size_t n_;
  std::size_t i_ = 0;
  int maxDepth_;
  H& h_;
  // One byte per open container ('o' or 'a'); short-string storage keeps
  // shallow documents free of allocations.
  std::string open_;
};

template <class H>
ScanError Scan(std::string_view src, int maxDepth, H& h) {
  return Scanner<H>(src, maxDepth, h).Run();
}

}  // namespace ostrel::platform::json::detail
