// Reading: the tree that Parse builds and the decoding of string literals.
#include "internal/platform/json/json.h"

#include <algorithm>
#include <iterator>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "internal/platform/json/scanner.h"
#include "internal/platform/text/text.h"

namespace ostrel::platform::json {

namespace detail {

namespace {

// The character as the error texts name it: in single quotes, with the
// escapes of a quoted text ('x', '\n', '\''). A byte >= 0x80 is named as the
// character with that code point.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string one;
  text::AppendRune(one, c);
  std::string q = text::Quote(one);
  q.front() = '\'';
  q.back() = '\'';
  return q;
}

}  // namespace

errors::Error MakeError(const ScanError& e) {
  if (e.c == ScanError::kEOF) return errors::New("unexpected end of JSON input");
  std::string msg = "invalid character ";
  msg += quoteChar(static_cast<unsigned char>(e.c));
  msg += ' ';
  msg += e.context;
  return errors::New(std::move(msg));
}

}  // namespace detail

namespace {

using detail::Literal;
using detail::Load16;
using detail::ScanError;

// Stops at a backslash or a byte >= 0x80.
std::size_t skipDecodePlain(const char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  const __m128i backslash = _mm_set1_epi8('\\');
  while (i + 16 <= n) {
    const __m128i x = Load16(p + i);
    const int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(x, backslash)) | _mm_movemask_epi8(x);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  while (i < n && p[i] != '\\' && static_cast<unsigned char>(p[i]) < 0x80) ++i;
  return i;
}

// Reads \uXXXX at raw[i] (the backslash); -1 when there is none.
long readU4(std::string_view raw, std::size_t i) {
  if (i + 6 > raw.size() || raw[i] != '\\' || raw[i + 1] != 'u') return -1;
  long r = 0;
  for (std::size_t k = 2; k < 6; ++k) {
    const int digit = text::HexDigitValue(raw[i + k]);
    if (digit < 0) return -1;
    r = r * 16 + digit;
  }
  return r;
}

}  // namespace

namespace detail {

void DecodeInto(std::string& out, std::string_view raw, bool simple) {
  if (simple) {
    out.append(raw);
    return;
  }
  out.reserve(out.size() + raw.size());
  const std::size_t n = raw.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t run = i;
    i = skipDecodePlain(raw.data(), i, n);
    out.append(raw.data() + run, i - run);
    if (i >= n) break;
    if (raw[i] == '\\') {
      const char e = raw[i + 1];
      switch (e) {
        case 'b': out += '\b'; i += 2; break;
        case 'f': out += '\f'; i += 2; break;
        case 'n': out += '\n'; i += 2; break;
        case 'r': out += '\r'; i += 2; break;
        case 't': out += '\t'; i += 2; break;
        case 'u': {
          long r = readU4(raw, i);
          i += 6;
          if (r >= 0xD800 && r <= 0xDFFF) {
            const long lo = r < 0xDC00 ? readU4(raw, i) : -1;
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
              i += 6;
            } else {
              r = text::kReplacementChar;
            }
          }
          text::AppendRune(out, static_cast<char32_t>(r));
          break;
        }
        default:  // " \ /
          out += e;
          i += 2;
          break;
      }
      continue;
    }
    const auto d = text::DecodeRune(raw.substr(i));
    if (d.rune == text::kReplacementChar && d.size == 1) {
      text::AppendRune(out, text::kReplacementChar);
    } else {
      out.append(raw.data() + i, static_cast<std::size_t>(d.size));
    }
    i += static_cast<std::size_t>(d.size);
  }
}

}  // namespace detail

namespace {

// Builds the tree. Open containers live on an explicit stack, so deep input
// costs heap, not call stack. The children of open containers wait on two
// shared stacks and move into their container when it closes, which then
// allocates once, at its final size.
struct Builder {
  std::string_view src;
  struct Frame {
    bool object;
    std::size_t begin;
    std::size_t start;  // first child on the pending stack
  };
  std::vector<Frame> frames;
  std::vector<Value> items;      // pending array elements
  std::vector<Member> members;   // pending object members; the last one's value may be unset yet
  Value root;

  // Where the next value goes.
  Value& slot() {
    if (frames.empty()) return root;
    if (frames.back().object) return members.back().value;
    return items.emplace_back();
  }

  void BeginObject(std::size_t pos) { frames.push_back({true, pos, members.size()}); }
  void BeginArray(std::size_t pos) { frames.push_back({false, pos, items.size()}); }
  // The innermost open container, closed: its pending children move into it.
  template <class T>
  Value close(Value::Kind kind, std::size_t end, std::vector<T>& pending, std::vector<T> Value::*children) {
    const Frame f = frames.back();
    frames.pop_back();
    Value v;
    v.kind = kind;
    v.begin = f.begin;
    v.end = end;
    std::vector<T>& into = v.*children;
    into.reserve(pending.size() - f.start);
    std::move(pending.begin() + static_cast<std::ptrdiff_t>(f.start), pending.end(), std::back_inserter(into));
    pending.resize(f.start);
    return v;
  }
  void EndObject(std::size_t end) {
    Value v = close(Value::Kind::Object, end, members, &Value::members);
    dedupe(v.members);
    slot() = std::move(v);
  }
  void EndArray(std::size_t end) { slot() = close(Value::Kind::Array, end, items, &Value::items); }
  void Key(std::size_t b, std::size_t e, bool simple) {
    Member& m = members.emplace_back();
    detail::DecodeInto(m.key, src.substr(b + 1, e - b - 2), simple);
  }
  void String(std::size_t b, std::size_t e, bool simple) {
    Value& v = slot();
    v.kind = Value::Kind::String;
    detail::DecodeInto(v.text, src.substr(b + 1, e - b - 2), simple);
    v.begin = b;
    v.end = e;
  }
  void Number(std::size_t b, std::size_t e) {
    Value& v = slot();
    v.kind = Value::Kind::Number;
    v.text.assign(src.substr(b, e - b));
    v.begin = b;
    v.end = e;
  }
  void Lit(Literal l, std::size_t b, std::size_t e) {
    Value& v = slot();
    v.kind = l == Literal::Null ? Value::Kind::Null : Value::Kind::Bool;
    v.boolean = l == Literal::True;
    v.begin = b;
    v.end = e;
  }
  void Comma() {}
  void Colon() {}

  // A repeated key keeps the position of its first occurrence and the value
  // of its last.
  static void dedupe(std::vector<Member>& m) {
    const std::size_t n = m.size();
    if (n < 2) return;
    if (n <= 16) {
      bool dup = false;
      for (std::size_t i = 1; i < n && !dup; ++i) {
        for (std::size_t j = 0; j < i; ++j) {
          if (m[i].key == m[j].key) {
            dup = true;
            break;
          }
        }
      }
      if (!dup) return;
    }
    std::vector<std::size_t> idx(n);
    for (std::size_t i = 0; i < n; ++i) idx[i] = i;
    std::sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
      const int c = m[a].key.compare(m[b].key);
      return c < 0 || (c == 0 && a < b);
    });
    std::vector<char> drop(n, 0);
    bool any = false;
    for (std::size_t a = 0; a < n;) {
      std::size_t b = a + 1;
      while (b < n && m[idx[b]].key == m[idx[a]].key) ++b;
      if (b - a > 1) {
        any = true;
        m[idx[a]].value = std::move(m[idx[b - 1]].value);
        for (std::size_t k = a + 1; k < b; ++k) drop[idx[k]] = 1;
      }
      a = b;
    }
    if (!any) return;
    std::size_t w = 0;
    for (std::size_t r = 0; r < n; ++r) {
      if (drop[r]) continue;
      if (w != r) m[w] = std::move(m[r]);
      ++w;
    }
    m.resize(w);
  }
};

}  // namespace

// ---- Value ----

const Value* Value::Find(std::string_view key) const {
  if (kind != Kind::Object) return nullptr;
  for (const Member& m : members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value Value::Null() { return Value{}; }

Value Value::Bool(bool b) {
  Value v;
  v.kind = Kind::Bool;
  v.boolean = b;
  return v;
}

Value Value::Number(std::string literal) {
  Value v;
  v.kind = Kind::Number;
  v.text = std::move(literal);
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.kind = Kind::String;
  v.text = std::move(s);
  return v;
}

Value Value::Array(std::vector<Value> items) {
  Value v;
  v.kind = Kind::Array;
  v.items = std::move(items);
  return v;
}

Value Value::Object(std::vector<Member> members) {
  Value v;
  v.kind = Kind::Object;
  v.members = std::move(members);
  return v;
}

// ---- reading ----

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

Result<Value> Parse(std::string_view src, const ParseOptions& opts) {
  Builder b{src, {}, {}, {}, {}};
  if (ScanError e = detail::Scan(src, opts.maxDepth, b)) return Fail(detail::MakeError(e));
  return std::move(b.root);
}

namespace {

// Takes every token and keeps none.
struct Discard {
  void BeginObject(std::size_t) {}
  void EndObject(std::size_t) {}
  void BeginArray(std::size_t) {}
  void EndArray(std::size_t) {}
  void Key(std::size_t, std::size_t, bool) {}
  void String(std::size_t, std::size_t, bool) {}
  void Number(std::size_t, std::size_t) {}
  void Lit(detail::Literal, std::size_t, std::size_t) {}
  void Comma() {}
  void Colon() {}
};

// Records where the top-level value ends, and nothing else.
struct topLevelEnd {
  int depth = 0;
  std::size_t end = std::string_view::npos;
  void close(std::size_t e) {
    if (depth == 0) end = e;
  }
  void BeginObject(std::size_t) { ++depth; }
  void EndObject(std::size_t e) {
    --depth;
    close(e);
  }
  void BeginArray(std::size_t) { ++depth; }
  void EndArray(std::size_t e) {
    --depth;
    close(e);
  }
  void Key(std::size_t, std::size_t, bool) {}
  void String(std::size_t, std::size_t e, bool) { close(e); }
  void Number(std::size_t, std::size_t e) { close(e); }
  void Lit(detail::Literal, std::size_t, std::size_t e) { close(e); }
  void Comma() {}
  void Colon() {}
};

}  // namespace

Status Validate(std::string_view src, const ParseOptions& opts) {
  Discard d;
  if (ScanError e = detail::Scan(src, opts.maxDepth, d)) return Fail(detail::MakeError(e));
  return {};
}

std::size_t ValueEnd(std::string_view src, const ParseOptions& opts) {
  topLevelEnd h;
  // Whatever follows the value is reported as an error, and ignored here.
  detail::Scan(src, opts.maxDepth, h);
  return h.end;
}

}  // namespace ostrel::platform::json
