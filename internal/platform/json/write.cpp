// Writing: string escaping, the tree writer, the streaming Writer, the
// relayout of raw values (Compact, Reindent) and the canonical form.
#include "internal/platform/json/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "internal/platform/json/scanner.h"
#include "internal/platform/text/text.h"

namespace ostrel::platform::json {

namespace {

using detail::Literal;
using detail::Load16;
using detail::ScanError;

constexpr char kHex[] = "0123456789abcdef";

// Escaping classes for AppendString: 0 written as is, 1 an ASCII byte that
// needs an escape, 2 the start of a non-ASCII sequence.
constexpr std::array<unsigned char, 256> kEscClass = [] {
  std::array<unsigned char, 256> t{};
  for (int i = 0; i < 0x20; ++i) t[static_cast<std::size_t>(i)] = 1;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  for (int i = 0x80; i < 0x100; ++i) t[static_cast<std::size_t>(i)] = 2;
  return t;
}();

// Stops at a byte that AppendString escapes or must decode: ", \, <, >, &,
// a control byte or a byte >= 0x80.
std::size_t skipEscapePlain(const char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i space = _mm_set1_epi8(0x20);
  while (i + 16 <= n) {
    const __m128i x = Load16(p + i);
    const __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                     _mm_or_si128(_mm_cmpeq_epi8(x, lt), _mm_cmpeq_epi8(x, gt))),
        _mm_or_si128(_mm_cmpeq_epi8(x, amp), _mm_cmplt_epi8(x, space)));  // signed: also >= 0x80
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  while (i < n && kEscClass[static_cast<unsigned char>(p[i])] == 0) ++i;
  return i;
}

// Stops at <, >, & or 0xE2 (the first byte of U+2028 and U+2029).
std::size_t skipHTMLPlain(const char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i e2 = _mm_set1_epi8(static_cast<char>(0xE2));
  while (i + 16 <= n) {
    const __m128i x = Load16(p + i);
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, lt), _mm_cmpeq_epi8(x, gt)),
                                     _mm_or_si128(_mm_cmpeq_epi8(x, amp), _mm_cmpeq_epi8(x, e2)));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  while (i < n) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c == '<' || c == '>' || c == '&' || c == 0xE2) break;
    ++i;
  }
  return i;
}

bool isLineSep(const char* p, std::size_t i, std::size_t n) {
  // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
  return static_cast<unsigned char>(p[i]) == 0xE2 && i + 2 < n && static_cast<unsigned char>(p[i + 1]) == 0x80 &&
         (static_cast<unsigned char>(p[i + 2]) & 0xFE) == 0xA8;
}

// Copies the raw text of a string literal, escaping <, >, &, U+2028 and
// U+2029 and keeping everything else as written.
void appendHTMLEscaped(std::string& out, const char* p, std::size_t n) {
  std::size_t start = 0;
  for (std::size_t i = skipHTMLPlain(p, 0, n); i < n; i = skipHTMLPlain(p, i + 1, n)) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c == '<' || c == '>' || c == '&') {
      out.append(p + start, i - start);
      const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, sizeof esc);
      start = i + 1;
    } else if (c == 0xE2 && isLineSep(p, i, n)) {
      out.append(p + start, i - start);
      out += "\\u202";
      out += kHex[static_cast<unsigned char>(p[i + 2]) & 0xF];
      i += 2;
      start = i + 1;
    }
  }
  out.append(p + start, n - start);
}

void newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// Writes the scanned tokens again: whitespace outside strings dropped, and
// optionally HTML-escaped and laid out with two blanks per level: one member
// or element per line, a blank after each colon, and an empty container on
// one line ({} or []).
struct Relayout {
  std::string& out;
  const char* src;
  bool escape;
  bool indent;
  int depth;
  bool pending = false;  // a container was opened and its first line not yet started

  void token() {
    if (pending) {
      pending = false;
      ++depth;
      newline(out, depth);
    }
  }
  void open(char c) {
    token();
    out += c;
    pending = indent;
  }
  void close(char c) {
    if (indent) {
      if (pending) {
        pending = false;
      } else {
        --depth;
        newline(out, depth);
      }
    }
    out += c;
  }
  void BeginObject(std::size_t) { open('{'); }
  void BeginArray(std::size_t) { open('['); }
  void EndObject(std::size_t) { close('}'); }
  void EndArray(std::size_t) { close(']'); }
  void Key(std::size_t b, std::size_t e, bool simple) { String(b, e, simple); }
  void String(std::size_t b, std::size_t e, bool) {
    token();
    if (escape) {
      appendHTMLEscaped(out, src + b, e - b);
    } else {
      out.append(src + b, e - b);
    }
  }
  void Number(std::size_t b, std::size_t e) {
    token();
    out.append(src + b, e - b);
  }
  void Lit(Literal, std::size_t b, std::size_t e) { Number(b, e); }
  void Comma() {
    out += ',';
    if (indent) newline(out, depth);
  }
  void Colon() {
    out += ':';
    if (indent) out += ' ';
  }
};

// The walk needs no call stack, but a raw value nested this deep is refused
// all the same: no document of this tool comes near it.
constexpr int kRelayoutMaxDepth = 10000;

// Appends raw relaid out at the given depth; on failure out is left as it was.
Status relayout(std::string& out, std::string_view raw, bool escape, bool indent, int depth) {
  const std::size_t mark = out.size();
  out.reserve(mark + raw.size() + (indent ? raw.size() / 2 : 0));
  Relayout r{out, raw.data(), escape, indent, depth};
  if (ScanError e = detail::Scan(raw, kRelayoutMaxDepth, r)) {
    out.resize(mark);
    return Fail(detail::MakeError(e));
  }
  return {};
}

// Writes a tree; depth is the nesting level of v in the surrounding document.
struct Marshaler {
  std::string& out;
  bool indent;
  bool sorted;
  std::vector<const Member*> scratch;

  void member(const Member& m, bool first, int depth) {
    if (!first) out += ',';
    if (indent) newline(out, depth + 1);
    AppendString(out, m.key);
    if (indent) {
      out += ": ";
    } else {
      out += ':';
    }
    value(m.value, depth + 1);
  }

  void value(const Value& v, int depth) {
    switch (v.kind) {
      case Value::Kind::Null:
        out += "null";
        return;
      case Value::Kind::Bool:
        out += v.boolean ? "true" : "false";
        return;
      case Value::Kind::Number:
        // An empty literal would make the document invalid, so it is written as 0.
        if (v.text.empty()) {
          out += '0';
        } else {
          out += v.text;
        }
        return;
      case Value::Kind::String:
        AppendString(out, v.text);
        return;
      case Value::Kind::Array: {
        if (v.items.empty()) {
          out += "[]";
          return;
        }
        out += '[';
        bool first = true;
        for (const Value& item : v.items) {
          if (!first) out += ',';
          first = false;
          if (indent) newline(out, depth + 1);
          value(item, depth + 1);
        }
        if (indent) newline(out, depth);
        out += ']';
        return;
      }
      case Value::Kind::Object: {
        if (v.members.empty()) {
          out += "{}";
          return;
        }
        out += '{';
        if (!sorted || v.members.size() == 1) {
          bool first = true;
          for (const Member& m : v.members) {
            member(m, first, depth);
            first = false;
          }
        } else {
          // The scratch buffer is shared down the recursion: this level owns
          // [base, base+count) and reads it by index, since deeper levels may
          // grow the buffer.
          const std::size_t base = scratch.size();
          const std::size_t count = v.members.size();
          for (const Member& m : v.members) scratch.push_back(&m);
          std::sort(scratch.begin() + static_cast<std::ptrdiff_t>(base), scratch.end(),
                    [](const Member* a, const Member* b) {
                      const int c = a->key.compare(b->key);
                      return c < 0 || (c == 0 && a < b);
                    });
          for (std::size_t k = 0; k < count; ++k) member(*scratch[base + k], k == 0, depth);
          scratch.resize(base);
        }
        if (indent) newline(out, depth);
        out += '}';
        return;
      }
    }
  }
};

void marshalInto(std::string& out, const Value& v, bool indent, KeyOrder order, int depth) {
  Marshaler m{out, indent, order == KeyOrder::Sorted, {}};
  m.value(v, depth);
}

}  // namespace

// ---- writing ----

void AppendString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t start = 0;
  std::size_t i = 0;
  for (;;) {
    i = skipEscapePlain(p, i, n);
    if (i >= n) break;
    const auto c = static_cast<unsigned char>(p[i]);
    if (kEscClass[c] == 1) {
      out.append(p + start, i - start);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
          const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(esc, sizeof esc);
        }
      }
      start = ++i;
      continue;
    }
    if (c == 0xE2 && isLineSep(p, i, n)) {
      out.append(p + start, i - start);
      out += "\\u202";
      out += kHex[static_cast<unsigned char>(p[i + 2]) & 0xF];
      i += 3;
      start = i;
      continue;
    }
    const auto d = text::DecodeRune(s.substr(i));
    if (d.rune == text::kReplacementChar && d.size == 1) {
      out.append(p + start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    i += static_cast<std::size_t>(d.size);
  }
  out.append(p + start, n - start);
  out += '"';
}

std::string QuoteString(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

Result<std::string> Compact(std::string_view raw) {
  std::string out;
  OSTREL_TRY(relayout(out, raw, true, false, 0));
  return out;
}

Result<std::string> Reindent(std::string_view raw) {
  std::string out;
  OSTREL_TRY(relayout(out, raw, false, true, 0));
  return out;
}

std::string Marshal(const Value& v, Indent indent, KeyOrder order) {
  std::string out;
  if (v.end > v.begin) out.reserve((v.end - v.begin) + (v.end - v.begin) / 8 + 16);
  marshalInto(out, v, indent == Indent::TwoBlanks, order, 0);
  return out;
}

namespace {

// Canonical text without building a tree: one scan records every value as a
// node (pre-order, with the index past its subtree), then the nodes are
// written with members sorted. Only keys with escapes or non-ASCII bytes are
// decoded up front (for sorting); strings are decoded while writing, and only
// when they are not plain. Gives exactly Marshal(Parse(text), None, Sorted).
struct CanonicalBuilder {
  struct Node {
    std::uint32_t next;      // index past this value's subtree
    std::uint32_t begin;     // source span of the value
    std::uint32_t end;
    std::uint32_t keyBegin;  // the decoded key (members only): in src, or in keys when keyDecoded
    std::uint32_t keyLen;
    Value::Kind kind;
    bool simple;             // String: no escape and no byte >= 0x80
    bool keyDecoded;
  };

  std::string_view src;
  std::vector<Node> nodes;
  std::vector<std::uint32_t> open;  // indexes of open containers
  std::string keys;                 // decoded keys that differ from their source
  bool pendingKey = false;
  std::uint32_t keyBegin = 0, keyLen = 0;
  bool keyDecoded = false;

  Node& add(Value::Kind k, std::size_t b, std::size_t e) {
    Node& n = nodes.emplace_back();
    n.next = static_cast<std::uint32_t>(nodes.size());
    n.begin = static_cast<std::uint32_t>(b);
    n.end = static_cast<std::uint32_t>(e);
    n.kind = k;
    n.simple = false;
    n.keyBegin = keyBegin;
    n.keyLen = keyLen;
    n.keyDecoded = keyDecoded;
    return n;
  }
  void BeginObject(std::size_t pos) {
    add(Value::Kind::Object, pos, pos);
    open.push_back(static_cast<std::uint32_t>(nodes.size() - 1));
  }
  void BeginArray(std::size_t pos) {
    add(Value::Kind::Array, pos, pos);
    open.push_back(static_cast<std::uint32_t>(nodes.size() - 1));
  }
  void EndObject(std::size_t end) { close(end); }
  void EndArray(std::size_t end) { close(end); }
  void close(std::size_t end) {
    Node& n = nodes[open.back()];
    open.pop_back();
    n.next = static_cast<std::uint32_t>(nodes.size());
    n.end = static_cast<std::uint32_t>(end);
  }
  void Key(std::size_t b, std::size_t e, bool simple) {
    if (simple) {
      keyBegin = static_cast<std::uint32_t>(b + 1);
      keyLen = static_cast<std::uint32_t>(e - b - 2);
      keyDecoded = false;
    } else {
      const std::size_t at = keys.size();
      detail::DecodeInto(keys, src.substr(b + 1, e - b - 2), false);
      keyBegin = static_cast<std::uint32_t>(at);
      keyLen = static_cast<std::uint32_t>(keys.size() - at);
      keyDecoded = true;
    }
  }
  void String(std::size_t b, std::size_t e, bool simple) { add(Value::Kind::String, b, e).simple = simple; }
  void Number(std::size_t b, std::size_t e) { add(Value::Kind::Number, b, e); }
  void Lit(Literal l, std::size_t b, std::size_t e) {
    add(l == Literal::Null ? Value::Kind::Null : Value::Kind::Bool, b, e);
  }
  void Comma() {}
  void Colon() {}

  std::string_view key(std::uint32_t i) const {
    const Node& n = nodes[i];
    return (n.keyDecoded ? std::string_view(keys) : src).substr(n.keyBegin, n.keyLen);
  }
};

struct CanonicalWriter {
  const CanonicalBuilder& b;
  std::string& out;
  std::vector<std::uint32_t> order;  // shared down the recursion, like Marshaler's scratch
  std::string scratch;

  void string(std::string_view raw, bool simple) {
    // raw is the literal's inside; a plain one is its own decoded text.
    if (simple) {
      AppendString(out, raw);
      return;
    }
    scratch.clear();
    detail::DecodeInto(scratch, raw, false);
    AppendString(out, scratch);
  }

  void value(std::uint32_t i) {
    const auto& n = b.nodes[i];
    const std::string_view src = b.src;
    switch (n.kind) {
      case Value::Kind::String:
        string(src.substr(n.begin + 1, n.end - n.begin - 2), n.simple);
        return;
      case Value::Kind::Array: {
        out += '[';
        bool first = true;
        for (std::uint32_t c = i + 1; c < n.next; c = b.nodes[c].next) {
          if (!first) out += ',';
          first = false;
          value(c);
        }
        out += ']';
        return;
      }
      case Value::Kind::Object: {
        const std::size_t base = order.size();
        for (std::uint32_t c = i + 1; c < n.next; c = b.nodes[c].next) order.push_back(c);
        const std::size_t count = order.size() - base;
        if (count > 1) {
          std::sort(order.begin() + static_cast<std::ptrdiff_t>(base), order.end(),
                    [this](std::uint32_t x, std::uint32_t y) {
                      const int c = b.key(x).compare(b.key(y));
                      return c < 0 || (c == 0 && x < y);
                    });
        }
        out += '{';
        bool first = true;
        for (std::size_t k = 0; k < count; ++k) {
          const std::uint32_t c = order[base + k];
          // A repeated key: only its last occurrence (the last of the run) counts.
          if (k + 1 < count && b.key(order[base + k + 1]) == b.key(c)) continue;
          if (!first) out += ',';
          first = false;
          AppendString(out, b.key(c));
          out += ':';
          value(c);
        }
        out += '}';
        order.resize(base);
        return;
      }
      default:  // number, true, false, null: as written
        out.append(src.data() + n.begin, n.end - n.begin);
        return;
    }
  }
};

}  // namespace

Status AppendCanonical(std::string& out, std::string_view jsonText, const ParseOptions& opts) {
  if (jsonText.size() >= std::numeric_limits<std::uint32_t>::max()) {
    OSTREL_TRY_ASSIGN(const auto v, Parse(jsonText, opts));
    marshalInto(out, v, false, KeyOrder::Sorted, 0);
    return {};
  }
  // A string literal with nothing to unescape or escape is its own canonical
  // text: the common list item, written without building anything.
  const std::size_t n = jsonText.size();
  if (n >= 2 && jsonText[0] == '"' && skipEscapePlain(jsonText.data(), 1, n) == n - 1 && jsonText[n - 1] == '"') {
    out.append(jsonText);
    return {};
  }
  CanonicalBuilder b;
  b.src = jsonText;
  b.nodes.reserve(jsonText.size() / 8 + 4);
  if (ScanError e = detail::Scan(jsonText, opts.maxDepth, b)) return Fail(detail::MakeError(e));
  // Appended values grow out geometrically; only a fresh one is sized here.
  if (out.empty()) out.reserve(jsonText.size() + jsonText.size() / 8 + 16);
  CanonicalWriter w{b, out, {}, {}};
  w.value(0);
  return {};
}

Result<std::string> Canonical(std::string_view jsonText) {
  std::string out;
  OSTREL_TRY(AppendCanonical(out, jsonText));
  return out;
}

// ---- Writer ----

Writer::Writer(Indent indent) : indent_(indent) { out_.reserve(256); }

void Writer::beforeValue() {
  if (err_) return;
  if (stack_.empty()) {
    if (!out_.empty()) err_ = errors::New("json: writer: more than one top-level value");
    return;
  }
  Level& top = stack_.back();
  if (top.object) {
    if (!afterKey_) err_ = errors::New("json: writer: object member without a key");
    afterKey_ = false;
    return;
  }
  if (!top.empty) out_ += ',';
  top.empty = false;
  if (indent_ == Indent::TwoBlanks) newline(out_, static_cast<int>(stack_.size()));
}

Writer& Writer::BeginObject() {
  beforeValue();
  out_ += '{';
  stack_.push_back({true, true});
  return *this;
}

Writer& Writer::BeginArray() {
  beforeValue();
  out_ += '[';
  stack_.push_back({false, true});
  return *this;
}

Writer& Writer::EndObject() {
  if (stack_.empty() || !stack_.back().object || afterKey_) {
    if (!err_) err_ = errors::New("json: writer: EndObject without an open object");
    return *this;
  }
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty && indent_ == Indent::TwoBlanks) newline(out_, static_cast<int>(stack_.size()));
  out_ += '}';
  return *this;
}

Writer& Writer::EndArray() {
  if (stack_.empty() || stack_.back().object) {
    if (!err_) err_ = errors::New("json: writer: EndArray without an open array");
    return *this;
  }
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty && indent_ == Indent::TwoBlanks) newline(out_, static_cast<int>(stack_.size()));
  out_ += ']';
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  if (stack_.empty() || !stack_.back().object || afterKey_) {
    if (!err_) err_ = errors::New("json: writer: Key outside an object");
    return *this;
  }
  Level& top = stack_.back();
  if (!top.empty) out_ += ',';
  top.empty = false;
  if (indent_ == Indent::TwoBlanks) newline(out_, static_cast<int>(stack_.size()));
  AppendString(out_, key);
  if (indent_ == Indent::TwoBlanks) {
    out_ += ": ";
  } else {
    out_ += ':';
  }
  afterKey_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  beforeValue();
  AppendString(out_, s);
  return *this;
}

Writer& Writer::Bool(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

namespace {

template <class N>
void appendNumber(std::string& out, N v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

Writer& Writer::Int(std::int64_t v) {
  beforeValue();
  appendNumber(out_, v);
  return *this;
}

Writer& Writer::Uint(std::uint64_t v) {
  beforeValue();
  appendNumber(out_, v);
  return *this;
}

Writer& Writer::RawValue(std::string_view raw) {
  beforeValue();
  auto st = relayout(out_, raw, true, indent_ == Indent::TwoBlanks, static_cast<int>(stack_.size()));
  if (!st && !err_) err_ = st.error();
  return *this;
}

Writer& Writer::RawValue(const std::optional<Raw>& raw) {
  if (!raw) return Null();
  return RawValue(std::string_view(*raw));
}

Writer& Writer::Tree(const Value& v, KeyOrder order) {
  beforeValue();
  marshalInto(out_, v, indent_ == Indent::TwoBlanks, order, static_cast<int>(stack_.size()));
  return *this;
}

Result<std::string> Writer::Finish() {
  if (err_) return Fail(err_);
  if (out_.empty() || !stack_.empty() || afterKey_) return Fail(errors::New("json: writer: incomplete document"));
  if (indent_ == Indent::TwoBlanks) out_ += '\n';
  return std::move(out_);
}

}  // namespace ostrel::platform::json
