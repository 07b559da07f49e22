// The JSON reader and writer that everything uses: number literals kept as
// written, raw values kept undecoded, the writer's escaping of <, >, &, U+2028
// and U+2029, declared or sorted member order, compact or two-blank indent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "internal/errors/errors.h"

namespace ostrel::platform::json {

using errors::Error;
using errors::Result;
using errors::Status;

// A raw JSON value: the text of one value, kept undecoded. Optional where the
// record distinguishes absent (nullopt) from present.
using Raw = std::string;

// A list of raw JSON values kept as one text with the end of each: a list of
// many short items costs two allocations instead of one per item. Items read
// as string_views, valid until the list changes or is moved (a short text is
// held inside the list itself).
class RawList {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;
    Iterator() = default;
    Iterator(const RawList* list, std::size_t i) : list_(list), i_(i) {}
    std::string_view operator*() const { return (*list_)[i_]; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator was = *this;
      ++i_;
      return was;
    }
    bool operator==(const Iterator& o) const { return i_ == o.i_; }

   private:
    const RawList* list_ = nullptr;
    std::size_t i_ = 0;
  };
  using value_type = std::string_view;
  using iterator = Iterator;
  using const_iterator = Iterator;

  RawList() = default;
  RawList(std::initializer_list<std::string_view> items);
  // Implicit, so that a record can be given a plain list of texts.
  RawList(const std::vector<std::string>& items);

  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, size()); }
  // Throws std::length_error past 4 GiB of text, as std::string does past its
  // own limit; no answer or file the tool reads comes near it.
  void push_back(std::string_view item);
  void reserve(std::size_t items, std::size_t bytes) {
    ends_.reserve(items);
    text_.reserve(bytes);
  }
  // Gives back what a reserve estimated beyond the items.
  void shrink_to_fit() {
    ends_.shrink_to_fit();
    text_.shrink_to_fit();
  }
  bool operator==(const RawList&) const = default;

 private:
  std::string text_;
  std::vector<std::uint32_t> ends_;
};

struct Member;

// A generic tree. Numbers keep their literal; strings hold decoded UTF-8
// (invalid bytes and lone surrogates read as U+FFFD).
struct Value {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;            // String: the decoded text; Number: the literal as written
  std::vector<Value> items;    // Array
  std::vector<Member> members; // Object: first-occurrence order, a repeated key keeps its last value
  // Byte offsets of this value in the parsed source ([begin, end)); zero for built values.
  std::size_t begin = 0;
  std::size_t end = 0;

  bool IsNull() const { return kind == Kind::Null; }
  bool IsObject() const { return kind == Kind::Object; }
  bool IsArray() const { return kind == Kind::Array; }
  bool IsString() const { return kind == Kind::String; }
  // The member's value, or nullptr (also when this is not an object).
  const Value* Find(std::string_view key) const;

  static Value Null();
  static Value Bool(bool b);
  static Value Number(std::string literal);
  static Value String(std::string s);
  // No default arguments: inside this class they would destroy a
  // std::vector<Member> while Member is incomplete, which libc++ refuses.
  static Value Array();
  static Value Array(std::vector<Value> items);
  static Value Object();
  static Value Object(std::vector<Member> members);
};

struct Member {
  std::string key;
  Value value;
};

inline Value Value::Array() { return Array(std::vector<Value>{}); }
inline Value Value::Object() { return Object(std::vector<Member>{}); }

// The white space allowed between tokens: blank, tab, line feed and carriage return.
constexpr bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// s without the white space around it.
std::string_view TrimSpace(std::string_view s);

// "null", "a boolean", "a number", "text", "a list" or "an object", as error texts name them.
const char* KindName(const Value& v);

struct ParseOptions {
  // Arrays and objects nested deeper than this fail ("exceeded max depth").
  int maxDepth = 1000;
};

// Parses exactly one JSON value (surrounding whitespace allowed). Errors read
// like "invalid character 'x' looking for beginning of value",
// "unexpected end of JSON input", "invalid character 'x' after top-level value".
Result<Value> Parse(std::string_view src, const ParseOptions& opts = {});
// Checks src as Parse does, with the same errors, without building anything.
Status Validate(std::string_view src, const ParseOptions& opts = {});

// For readers that follow a document themselves, such as one read as it
// arrives. ValueEnd: the offset just past the first value of src, or npos
// when src breaks the grammar or ends before that value does; what follows
// the value is not looked at.
std::size_t ValueEnd(std::string_view src, const ParseOptions& opts = {});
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
  while (i < n && s[i] >= 0x20 && s[i] < 0x80 && s[i] != '"' && s[i] != '\\') ++i;
  return i;
}

// The source text of a parsed value.
inline std::string_view RawText(std::string_view src, const Value& v) {
  return src.substr(v.begin, v.end - v.begin);
}

// Appends s as a JSON string with the default escaping: \" \\ \b \f \n \r \t,
// other controls as \u00xx (lower-case hex), <, >, & as \u003c \u003e \u0026,
// U+2028/U+2029 as \u2028/\u2029, each invalid UTF-8 byte as \ufffd, all else as UTF-8.
void AppendString(std::string& out, std::string_view s);
std::string QuoteString(std::string_view s);

// Removes whitespace outside strings and escapes <, >, &, U+2028 and U+2029
// inside strings; everything else (escape spellings, number literals) is kept
// as written. Fails when raw is not exactly one valid JSON value (empty included).
Result<std::string> Compact(std::string_view raw);

enum class Indent { None, TwoBlanks };
enum class KeyOrder { AsIs, Sorted };  // Sorted: byte-wise on the decoded key

// Re-indents a raw JSON text (valid, one value) with two blanks per level.
Result<std::string> Reindent(std::string_view raw);

// Writes a tree. Numbers as their literal; strings with the default escaping.
std::string Marshal(const Value& v, Indent indent = Indent::None, KeyOrder order = KeyOrder::AsIs);

// Canonical JSON of a JSON text: parse (last duplicate wins, literals kept)
// then write compact with members sorted byte-wise at every level.
Result<std::string> Canonical(std::string_view jsonText);
// The same appended to out (left as it was on failure), with the reader's
// depth cap given: a value embedded in a larger document is capped as the
// document's read would cap it.
Status AppendCanonical(std::string& out, std::string_view jsonText, const ParseOptions& opts = {});

// A streaming writer for records written in declared member order. Errors
// (an invalid raw value) are sticky and reported by Finish.
class Writer {
 public:
  explicit Writer(Indent indent = Indent::None);

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view s);
  Writer& Bool(bool b);
  Writer& Null();
  Writer& Int(std::int64_t v);
  Writer& Uint(std::uint64_t v);
  // Embeds a raw value compacted (see Compact); an invalid one makes Finish fail.
  Writer& RawValue(std::string_view raw);
  // Embeds an absent raw value as null.
  Writer& RawValue(const std::optional<Raw>& raw);
  // A Raw (std::string) or a literal would otherwise match both overloads above.
  Writer& RawValue(const Raw& raw) { return RawValue(std::string_view(raw)); }
  Writer& RawValue(const char* raw) { return RawValue(std::string_view(raw)); }
  Writer& Tree(const Value& v, KeyOrder order = KeyOrder::AsIs);

  // The document (with a trailing newline when indented), or the first error.
  Result<std::string> Finish();

 private:
  void beforeValue();
  std::string out_;
  Indent indent_;
  struct Level {
    bool object;
    bool empty;
  };
  std::vector<Level> stack_;
  bool afterKey_ = false;
  Error err_;
};

// The text of a member that holds another kind of value than its record
// expects (type: "string", "bool", "integer", "array" or "object"):
// json: field "name": expected text, got a number. With an empty key the
// value itself is meant: json: expected a list, got text.
Error MismatchError(const Value& v, std::string_view key, std::string_view type);

// Decodes an array member item by item (decode(item, T&) returns Status) and
// replaces out with the items once every one of them decoded. Anything but an
// array is a type mismatch naming the member.
template <class T, class F>
Status DecodeList(std::string_view key, const Value& list, std::vector<T>& out, F&& decode) {
  if (!list.IsArray()) return errors::Fail(MismatchError(list, key, "array"));
  std::vector<T> items;
  items.reserve(list.items.size());
  for (const Value& item : list.items) {
    T v{};
    OSTREL_TRY(decode(item, v));
    items.push_back(std::move(v));
  }
  out = std::move(items);
  return {};
}
// The same for a list whose absence the record keeps apart from an empty list.
template <class T, class F>
Status DecodeList(std::string_view key, const Value& list, std::optional<std::vector<T>>& out, F&& decode) {
  std::vector<T> items;
  OSTREL_TRY(DecodeList(key, list, items, std::forward<F>(decode)));
  out = std::move(items);
  return {};
}

// Reads the members of one object into a record. Absent members and JSON
// null leave the target unchanged. Type mismatches fail with texts like
// json: field "name": expected text, got a number.
class ObjectReader {
 public:
  // Fails (see status()) when v is not an object. src is the parsed source
  // (needed for raw members); both must outlive the reader.
  ObjectReader(std::string_view src, const Value& v);

  ObjectReader& String(std::string_view key, std::string& out);
  ObjectReader& Bool(std::string_view key, bool& out);
  ObjectReader& OptBool(std::string_view key, std::optional<bool>& out);
  ObjectReader& Int(std::string_view key, std::int64_t& out);
  ObjectReader& Int(std::string_view key, int& out);
  // A list of texts; a JSON null item reads as the empty text.
  ObjectReader& StringList(std::string_view key, std::vector<std::string>& out);
  // The member's source text, undecoded (JSON null included, as "null").
  ObjectReader& Raw(std::string_view key, std::optional<json::Raw>& out);
  // The source text of each item.
  ObjectReader& RawList(std::string_view key, json::RawList& out);
  ObjectReader& RawList(std::string_view key, std::optional<json::RawList>& out);
  // A list of records (see DecodeList); out is a vector, or an optional
  // vector that stays unset when the member is absent or null.
  template <class Out, class F>
  ObjectReader& List(std::string_view key, Out& out, F&& decode) {
    return Custom(key, [&](const Value& list) { return DecodeList(key, list, out, decode); });
  }
  // Calls f(value) for a present, non-null member; f returns Status.
  template <class F>
  ObjectReader& Custom(std::string_view key, F&& f) {
    const Value* m = take(key);
    if (m && !m->IsNull() && !err_) {
      Status st = f(*m);
      if (!st) err_ = st.error();
    }
    return *this;
  }

  // The first error, or, when refuseUnknown, json: unknown field "x" for the
  // first member that no call named.
  Status Finish(bool refuseUnknown = false);
  std::string_view source() const { return src_; }

 private:
  const Value* take(std::string_view key);
  std::string_view src_;
  const Value* v_;
  std::vector<bool> seen_;
  Error err_;
};

}  // namespace ostrel::platform::json
