// The record reader: ObjectReader and the type-mismatch texts.
#include "internal/platform/json/json.h"

#include <charconv>
#include <climits>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "internal/platform/text/text.h"

namespace ostrel::platform::json {

// ---- ObjectReader ----

namespace {

// Gives the phrase for a value's kind that the mismatch texts use after "got"; a kind outside the
// switch reads as "a value".
const char* kindNameImpl(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "a boolean";
    case Value::Kind::Number: return "a number";
    case Value::Kind::String: return "text";
    case Value::Kind::Array: return "a list";
    case Value::Kind::Object: return "an object";
  }
  return "a value";
}

// What a record expects, in the words the tool uses for the values of its
// files; type is one of the names the callers give.
std::string_view wanted(std::string_view type) {
  if (type == "string") return "text";
  if (type == "bool") return "a boolean";
  if (type == "integer") return "a whole number";
  if (type == "array") return "a list";
  if (type == "object") return "an object";
  // A type name not listed here is passed through as it stands, so a caller's own wording appears
  // in the text unchanged.
  return type;
}

// "json: field "name": expected text, got a number"; without a field, the
// value itself is meant.
Error mismatch(std::string_view field, std::string_view want, std::string_view got) {
  if (field.empty()) return errors::Errorf("json: expected %s, got %s", want, got);
  return errors::Errorf("json: %s: expected %s, got %s", field, want, got);
}

// An empty key gives an empty string, which makes mismatch drop the field part and speak of the
// value itself; otherwise the key is quoted, as in field "name".
std::string fieldOf(std::string_view key) { return key.empty() ? std::string() : errors::Sprintf("field %q", key); }

Error outOfRange(std::string_view key, std::string_view literal) {
  return errors::Errorf("json: field %q: %s is out of range", key, literal);
}

// A value has source text only when its span is non-empty and lies inside src; a tree built in
// memory fails this check and is marshalled instead.
bool hasSource(std::string_view src, const Value& v) { return v.end > v.begin && v.end <= src.size(); }

// The member's source text, or (for a tree that was built, not parsed) its
// compact form.
std::string rawOf(std::string_view src, const Value& v) {
  if (hasSource(src, v)) return std::string(RawText(src, v));
  return Marshal(v);
}

// Only a plain integer literal that fits is accepted: 1.5, 1e3 and
// out-of-range values are refused.
Status intLiteral(std::string_view key, const std::string& lit, std::int64_t& v) {
  const char* b = lit.data();
  const char* e = b + lit.size();
  auto r = std::from_chars(b, e, v);
  // from_chars reports out_of_range while still consuming the whole literal, so this test comes
  // first: "99999999999999999999" is called out of range, while "1.5" stops at '.' (ptr != e) and
  // "1e3" stops at 'e', and both become type mismatches.
  if (r.ec == std::errc::result_out_of_range && r.ptr == e) return Fail(outOfRange(key, lit));
  if (lit.empty() || r.ec != std::errc() || r.ptr != e) return Fail(mismatch(fieldOf(key), wanted("integer"), lit));
  return {};
}

}  // namespace

const char* KindName(const Value& v) { return kindNameImpl(v); }

Error MismatchError(const Value& v, std::string_view key, std::string_view type) {
  return mismatch(fieldOf(key), wanted(type), KindName(v));
}

ObjectReader::ObjectReader(std::string_view src, const Value& v) : src_(src), v_(&v) {
  // A JSON null where an object is expected leaves the record as it is.
  if (v.IsObject()) {
    // One flag per member, set by take and checked by Finish for unknown fields.
    seen_.assign(v.members.size(), false);
  } else if (!v.IsNull()) {
    // The error is kept in err_. Each reader then stores nothing, and Finish returns it.
    err_ = MismatchError(v, "", "object");
  }
}

// A member names the field when its key matches exactly or ignoring letter
// case; as when the members are read in order, the last such member wins.
const Value* ObjectReader::take(std::string_view key) {
  // On a null record no member is found, so every reader leaves its output untouched.
  if (!v_->IsObject()) return nullptr;
  const auto& ms = v_->members;
  const Value* found = nullptr;
  for (std::size_t i = 0; i < ms.size(); ++i) {
    if (ms[i].key == key || text::EqualFoldASCII(ms[i].key, key)) {
      // Every matching member is marked, including earlier duplicates, so none of them is later
      // reported as unknown.
      seen_[i] = true;
      found = &ms[i].value;
    }
  }
  return found;
}

ObjectReader& ObjectReader::String(std::string_view key, std::string& out) {
  const Value* m = take(key);
  // A missing or null member leaves out unchanged, and once an error is recorded no further value
  // is stored.
  if (!m || m->IsNull() || err_) return *this;
  if (m->IsString()) {
    out = m->text;
  } else {
    err_ = MismatchError(*m, key, "string");
  }
  return *this;
}

ObjectReader& ObjectReader::Bool(std::string_view key, bool& out) {
  std::optional<bool> v;
  OptBool(key, v);
  // out is written only when OptBool actually read a boolean.
  if (v) out = *v;
  return *this;
}

ObjectReader& ObjectReader::OptBool(std::string_view key, std::optional<bool>& out) {
  const Value* m = take(key);
  if (!m || m->IsNull() || err_) return *this;
  if (m->kind == Value::Kind::Bool) {
    out = m->boolean;
  } else {
    err_ = MismatchError(*m, key, "bool");
  }
  return *this;
}

ObjectReader& ObjectReader::Int(std::string_view key, std::int64_t& out) {
  const Value* m = take(key);
  if (!m || m->IsNull() || err_) return *this;
  std::int64_t v = 0;
  if (m->kind != Value::Kind::Number) {
    err_ = MismatchError(*m, key, "integer");
  } else if (Status st = intLiteral(key, m->text, v); !st) {
    err_ = st.error();
  } else {
    out = v;
  }
  return *this;
}

ObjectReader& ObjectReader::Int(std::string_view key, int& out) {
  const Value* m = take(key);
  if (!m || m->IsNull() || err_) return *this;
  std::int64_t v = 0;
  // The 64-bit reader repeats the lookup and reports type and literal errors. This overload only
  // narrows. For example, 3000000000 fits in 64 bits but exceeds INT_MAX, so it is refused as out
  // of range with its literal text.
  Int(key, v);
  if (err_) return *this;
  if (v < INT_MIN || v > INT_MAX) {
    err_ = outOfRange(key, m->text);
  } else {
    out = static_cast<int>(v);
  }
  return *this;
}

ObjectReader& ObjectReader::StringList(std::string_view key, std::vector<std::string>& out) {
  // index counts the items handed to the callback so far and names the offending item in the
  // message. A null item advances it but leaves its string as it was.
  std::size_t index = 0;
  return List(key, out, [key, &index](const Value& item, std::string& s) -> Status {
    if (item.IsString()) {
      s = item.text;
    } else if (!item.IsNull()) {
      return Fail(mismatch(errors::Sprintf("field %q, item %d", key, static_cast<long long>(index)), wanted("string"),
                           KindName(item)));
    }
    ++index;
    return {};
  });
}

ObjectReader& ObjectReader::Raw(std::string_view key, std::optional<json::Raw>& out) {
  const Value* m = take(key);
  // Unlike the other readers, a null member is stored too, as its raw text.
  if (!m || err_) return *this;
  out = rawOf(src_, *m);
  return *this;
}

namespace {

Status decodeRawList(std::string_view key, std::string_view src, const Value& list, json::RawList& out) {
  if (!list.IsArray()) return Fail(MismatchError(list, key, "array"));
  std::size_t bytes = 0;
  // A first pass adds up the source bytes so the list's text is reserved once. Built items are
  // marshalled later and are not counted.
  for (const Value& item : list.items) bytes += hasSource(src, item) ? item.end - item.begin : 0;
  json::RawList items;
  items.reserve(list.items.size(), bytes);
  for (const Value& item : list.items) {
    if (hasSource(src, item)) {
      items.push_back(RawText(src, item));
    } else {
      items.push_back(Marshal(item));
    }
  }
  items.shrink_to_fit();  // built items were not counted in the reserve
  out = std::move(items);
  return {};
}

}  // namespace

void RawList::push_back(std::string_view item) {
  // Item ends are kept as 32-bit offsets, so the total text is capped at UINT32_MAX. The test
  // subtracts so that it cannot overflow. For example, pushing "ab" then "c" gives text "abc" with
  // ends 2 and 3.
  if (item.size() > UINT32_MAX - text_.size()) throw std::length_error("json::RawList: more than 4 GiB of text");
  text_.append(item);
  ends_.push_back(static_cast<std::uint32_t>(text_.size()));
}

RawList::RawList(std::initializer_list<std::string_view> items) {
  for (std::string_view item : items) push_back(item);
}

RawList::RawList(const std::vector<std::string>& items) {
  std::size_t bytes = 0;
  for (const std::string& item : items) bytes += item.size();
  // Reserving the summed sizes lets the pushes below append without regrowing.
  reserve(items.size(), bytes);
  for (const std::string& item : items) push_back(item);
}

ObjectReader& ObjectReader::RawList(std::string_view key, json::RawList& out) {
  return Custom(key, [&](const Value& list) { return decodeRawList(key, src_, list, out); });
}

ObjectReader& ObjectReader::RawList(std::string_view key, std::optional<json::RawList>& out) {
  return Custom(key, [&](const Value& list) -> Status {
    // Decoding into a local means out is set only when the whole list decodes.
    json::RawList items;
    OSTREL_TRY(decodeRawList(key, src_, list, items));
    out = std::move(items);
    return {};
  });
}

Status ObjectReader::Finish(bool refuseUnknown) {
  // A stored error wins over any unknown-field report.
  if (err_) return Fail(err_);
  if (refuseUnknown && v_->IsObject()) {
    // With refuseUnknown, the first member in order that no reader asked for is reported. A null
    // record is not checked.
    for (std::size_t i = 0; i < seen_.size(); ++i) {
      if (!seen_[i]) return Fail(errors::Errorf("json: unknown field %q", v_->members[i].key));
    }
  }
  return {};
}

}  // namespace ostrel::platform::json
