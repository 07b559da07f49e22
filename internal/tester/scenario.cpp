// A fixture's text as a scenario that one case patches. A generic tree of an
// exported step costs some fifty times its text, so only the objects that the
// case walks into are opened; every other value stays a span of the text and
// is written straight from it, members sorted, exactly as a parse and a sorted
// write of the whole tree would give it.
#include <algorithm>
#include <cstring>

#include "internal/tester/internal.h"

namespace ostrel::tester {

namespace {

std::size_t skipSpace(std::string_view t, std::size_t i) {
  while (i < t.size() && json::IsSpace(t[i])) ++i;
  return i;
}

// The end of the string literal that opens at t[i]. An escaped quote follows
// an odd run of backslashes.
std::size_t stringEnd(std::string_view t, std::size_t i) {
  // The search starts after the opening quote and returns one past the closing quote, or t.size()
  // when no closing quote exists. For example, in "a\"b" the first quote found has one backslash
  // before it, so the search moves on, and the return is one past the final quote.
  for (std::size_t from = i + 1;;) {
    const void* q = std::memchr(t.data() + from, '"', t.size() - from);
    if (!q) return t.size();
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(q) - t.data());
    std::size_t slashes = 0;
    while (at - slashes > i + 1 && t[at - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return at + 1;
    from = at + 1;
  }
}

// The end of the (valid) value that begins at t[i].
std::size_t valueEnd(std::string_view t, std::size_t i) {
  const char c = t[i];
  if (c == '"') return stringEnd(t, i);
  // The depth count does not tell braces from brackets and relies on valid text to pair them.
  // Strings are jumped over whole, so a brace inside a key or value is not counted. The return is
  // one past the matching closer, or t.size() if the value is unterminated.
  if (c == '{' || c == '[') {
    int depth = 0;
    while (i < t.size()) {
      const char d = t[i];
      if (d == '"') {
        i = stringEnd(t, i);
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if ((d == '}' || d == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return i;
  }
  while (i < t.size() && !json::IsSpace(t[i]) && t[i] != ',' && t[i] != ']' && t[i] != '}') ++i;
  return i;
}

// The decoded text of a string literal: the literal's inside when it holds
// no escape and only ASCII, else decoded into buf.
std::string_view decodeString(std::string_view literal, std::string& buf) {
  // The literal is taken to include both quotes, so the inside drops the first and last byte.
  const std::string_view inside = literal.substr(1, literal.size() - 2);
  const bool plain = std::none_of(inside.begin(), inside.end(),
                                  [](char c) { return c == '\\' || static_cast<unsigned char>(c) >= 0x80; });
  // On this path the result points into the text and buf is untouched. Otherwise it points into
  // buf, which must outlive every use of the result.
  if (plain) return inside;
  auto v = json::Parse(literal);
  // A literal that json::Parse rejects decodes to an empty string.
  buf = v ? std::move(v->text) : std::string();
  return buf;
}

json::Value::Kind kindOfText(char first) {
  // Only the first byte is looked at, so a minus sign or a digit falls to Number. The byte must
  // start a valid value.
  switch (first) {
    case '{': return json::Value::Kind::Object;
    case '[': return json::Value::Kind::Array;
    case '"': return json::Value::Kind::String;
    case 't':
    case 'f': return json::Value::Kind::Bool;
    case 'n': return json::Value::Kind::Null;
    default: return json::Value::Kind::Number;
  }
}

}  // namespace

// Where the encoding goes: appended to out, or only counted when out is null.
struct scenarioSink {
  std::string* out = nullptr;
  // n grows by the same amount whether or not out is set, so size() and the length of encode()
  // agree.
  std::int64_t n = 0;
  std::string scratch;

  void put(std::string_view s) {
    n += static_cast<std::int64_t>(s.size());
    if (out) out->append(s);
  }
  void put(char c) {
    ++n;
    if (out) out->push_back(c);
  }
  void quoted(std::string_view decoded) {
    // When only counting, the string is encoded into scratch and measured. Clearing scratch each
    // time keeps it from growing. The mark is needed because out already holds earlier output.
    std::string& to = out ? *out : scratch;
    if (!out) scratch.clear();
    const std::size_t mark = to.size();
    json::AppendString(to, decoded);
    n += static_cast<std::int64_t>(to.size() - mark);
  }
};

namespace {

// Writes the value t[b, e) compactly with members sorted at every level.
// Arrays are written as they are read, so that a long list costs nothing.
void writeText(std::string_view t, std::size_t b, std::size_t e, scenarioSink& s) {
  // buf lives for the whole call so a decoded view stays valid through s.quoted.
  std::string buf;
  switch (t[b]) {
    case '{': {
      // Objects go through readObject, so members come out sorted and a repeated key keeps only
      // its last value.
      const textObject o = readObject(t, static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(e));
      s.put('{');
      for (std::size_t k = 0; k < o.members.size(); ++k) {
        if (k > 0) s.put(',');
        s.quoted(o.key(o.members[k]));
        s.put(':');
        writeText(t, o.members[k].begin, o.members[k].end, s);
      }
      s.put('}');
      return;
    }
    case '[': {
      s.put('[');
      bool first = true;
      // Commas and spaces are dropped and a comma is put only between items, so [1, 2] is written
      // as [1,2].
      for (std::size_t i = skipSpace(t, b + 1); t[i] != ']'; i = skipSpace(t, i)) {
        if (t[i] == ',') {
          i = skipSpace(t, i + 1);
          continue;
        }
        const std::size_t end = valueEnd(t, i);
        if (!first) s.put(',');
        first = false;
        writeText(t, i, end, s);
        i = end;
      }
      s.put(']');
      return;
    }
    case '"':
      // The string is decoded and re-encoded, so the output's escaping is whatever
      // json::AppendString produces, not the fixture's.
      s.quoted(decodeString(t.substr(b, e - b), buf));
      return;
    default:  // numbers as exported, true, false, null
      // Numbers and literals are copied byte for byte.
      s.put(t.substr(b, e - b));
      return;
  }
}

}  // namespace

// The binary search needs members sorted by key, which readObject guarantees. It returns null for
// an absent key.
const textObject::member* textObject::find(std::string_view k) const {
  auto it = std::lower_bound(members.begin(), members.end(), k,
                             [this](const member& m, std::string_view want) { return key(m) < want; });
  return it != members.end() && key(*it) == k ? &*it : nullptr;
}

// Each member records its key as an offset and length into the shared keys string, plus the span
// of its value in t.
textObject readObject(std::string_view t, std::uint32_t begin, std::uint32_t end) {
  textObject o;
  std::string buf;
  for (std::size_t i = skipSpace(t, begin + 1u); i < end && t[i] != '}'; i = skipSpace(t, i)) {
    if (t[i] == ',') {
      i = skipSpace(t, i + 1);
      continue;
    }
    const std::size_t keyEnd = stringEnd(t, i);
    const std::string_view key = decodeString(t.substr(i, keyEnd - i), buf);
    // The first skip reaches the colon, the +1 steps over it, and the second skip reaches the
    // value.
    const std::size_t vb = skipSpace(t, skipSpace(t, keyEnd) + 1);  // past the colon
    const std::size_t ve = valueEnd(t, vb);
    o.members.push_back({static_cast<std::uint32_t>(o.keys.size()), static_cast<std::uint32_t>(key.size()),
                         static_cast<std::uint32_t>(vb), static_cast<std::uint32_t>(ve)});
    // The offset is taken before the append, and the key is copied here before the next
    // decodeString may overwrite buf.
    o.keys.append(key);
    i = ve;
  }
  // Sorted by key and, within one key, by position, so that the last of a
  // repeated key is the one kept.
  std::stable_sort(o.members.begin(), o.members.end(),
                   [&o](const textObject::member& a, const textObject::member& b) { return o.key(a) < o.key(b); });
  // unique over the reversed range keeps, for each key, the member nearest the end. Sorted keys
  // a,b1,b2,c become junk,a,b2,c, and last.base() points at a, so only the junk before it is
  // erased.
  auto last = std::unique(o.members.rbegin(), o.members.rend(),
                          [&o](const textObject::member& a, const textObject::member& b) { return o.key(a) == o.key(b); });
  o.members.erase(o.members.begin(), last.base());
  // Trimming matters because cached objects live on and memory() counts capacity.
  o.members.shrink_to_fit();
  return o;
}

std::size_t textParts::memory() const {
  std::size_t n = 0;
  // Each cached object counts its struct plus the capacity of its keys and members. Each measured
  // size is counted at a flat 32 bytes.
  for (const auto& [at, o] : objects) n += sizeof(textObject) + o->keys.capacity() + o->members.capacity() * sizeof(textObject::member);
  return n + sizes.size() * 32;
}

scenario::scenario(std::string_view text, textParts* parts) : text_(text), parts_(parts) {
  // The root spans the whole text, and open reads its brace at offset 0.
  root_.form = scenarioValue::Form::Text;
  root_.begin = 0;
  root_.end = static_cast<std::uint32_t>(text.size());
  open(root_);
}

json::Value::Kind scenario::kind(const scenarioValue& v) const {
  switch (v.form) {
    case scenarioValue::Form::Text: return kindOfText(text_[v.begin]);
    case scenarioValue::Form::Built: return v.built.kind;
    // Only objects are ever opened, so Open is always an object. A Removed value reports Null.
    case scenarioValue::Form::Open: return json::Value::Kind::Object;
    case scenarioValue::Form::Removed: break;
  }
  return json::Value::Kind::Null;
}

void scenario::open(scenarioValue& v, bool keep) {
  // A Built object becomes Open with no base, each of its members moved into changes. built is
  // moved out first because resetting v would destroy it.
  if (v.form == scenarioValue::Form::Built) {
    json::Value built = std::move(v.built);
    v = scenarioValue{};
    v.form = scenarioValue::Form::Open;
    for (auto& m : built.members) set(v, m.key, scenarioValue::Of(std::move(m.value)));
    return;
  }
  if (v.form != scenarioValue::Form::Text) return;
  std::shared_ptr<const textObject> base;
  // With parts and keep, the parse is shared and cached by the object's start offset. Every
  // scenario using the same parts then parses that object once.
  if (parts_ && keep) {
    auto& cached = parts_->objects[v.begin];
    if (!cached) cached = std::make_shared<const textObject>(readObject(text_, v.begin, v.end));
    base = cached;
  } else {
    base = std::make_shared<const textObject>(readObject(text_, v.begin, v.end));
  }
  v.form = scenarioValue::Form::Open;
  v.base = std::move(base);
}

scenarioValue* scenario::member(scenarioValue& obj, std::string_view key) {
  auto it = std::lower_bound(obj.changes.begin(), obj.changes.end(), key,
                             [](const scenarioMember& m, std::string_view k) { return m.key < k; });
  if (it != obj.changes.end() && it->key == key) {
    // A Removed entry hides the text's member of the same key.
    return it->value->form == scenarioValue::Form::Removed ? nullptr : it->value.get();
  }
  const textObject::member* m = obj.base ? obj.base->find(key) : nullptr;
  if (!m) return nullptr;
  // A member found only in the text is copied into changes as a Text span, so the caller gets a
  // pointer it can open or set in place. The output stays the same, since the span writes the same
  // bytes. The pointer survives later inserts because each value sits behind a unique_ptr.
  auto v = std::make_unique<scenarioValue>();
  v->form = scenarioValue::Form::Text;
  v->begin = m->begin;
  v->end = m->end;
  return obj.changes.insert(it, scenarioMember{std::string(key), std::move(v)})->value.get();
}

void scenario::set(scenarioValue& obj, std::string_view key, scenarioValue v) {
  auto it = std::lower_bound(obj.changes.begin(), obj.changes.end(), key,
                             [](const scenarioMember& m, std::string_view k) { return m.key < k; });
  // The existing value object is overwritten rather than replaced, so pointers from member() now
  // see the new value.
  if (it != obj.changes.end() && it->key == key) {
    *it->value = std::move(v);
    return;
  }
  obj.changes.insert(it, scenarioMember{std::string(key), std::make_unique<scenarioValue>(std::move(v))});
}

void scenario::remove(scenarioValue& obj, std::string_view key) {
  // The marker is stored even for a key the text lacks. write skips it and member() returns null
  // for it.
  scenarioValue gone;
  gone.form = scenarioValue::Form::Removed;
  set(obj, key, std::move(gone));
}

std::vector<scenarioValue> scenario::items(const scenarioValue& v) const {
  std::vector<scenarioValue> out;
  // Only Built or Text arrays are handled. Text items are returned as spans without being parsed.
  if (v.form == scenarioValue::Form::Built) {
    for (const auto& item : v.built.items) out.push_back(scenarioValue::Of(item));
    return out;
  }
  for (std::size_t i = skipSpace(text_, v.begin + 1u); text_[i] != ']'; i = skipSpace(text_, i)) {
    if (text_[i] == ',') {
      i = skipSpace(text_, i + 1);
      continue;
    }
    scenarioValue item;
    item.form = scenarioValue::Form::Text;
    item.begin = static_cast<std::uint32_t>(i);
    item.end = static_cast<std::uint32_t>(valueEnd(text_, i));
    i = item.end;
    out.push_back(std::move(item));
  }
  return out;
}

std::string scenario::string(const scenarioValue& v) const {
  // The value must be a string, either Built or Text.
  if (v.form == scenarioValue::Form::Built) return v.built.text;
  std::string buf;
  return std::string(decodeString(text_.substr(v.begin, v.end - v.begin), buf));
}

std::string scenario::encode() {
  std::string out;
  scenarioSink s;
  s.out = &out;
  write(root_, s);
  return out;
}

std::int64_t scenario::size() {
  // Only counts; no output string is built.
  scenarioSink s;
  write(root_, s);
  return s.n;
}

void scenario::write(const scenarioValue& v, scenarioSink& s) {
  switch (v.form) {
    case scenarioValue::Form::Text: {
      // Counting: each value of the text is measured once per fixture.
      if (s.out || !parts_) return writeText(text_, v.begin, v.end, s);
      auto [it, fresh] = parts_->sizes.try_emplace(v.begin, 0);
      if (fresh) {
        scenarioSink count;
        writeText(text_, v.begin, v.end, count);
        it->second = count.n;
      }
      s.n += it->second;
      return;
    }
    case scenarioValue::Form::Built:
      // Compact, sorted marshalling matches writeText's form, so a Built value encodes like the
      // text it replaced.
      s.put(json::Marshal(v.built, json::Indent::None, json::KeyOrder::Sorted));
      return;
    case scenarioValue::Form::Removed:
      return;
    case scenarioValue::Form::Open:
      break;
  }
  // The text's members and the changes, both sorted by key; a change wins.
  static const textObject none;
  const textObject& base = v.base ? *v.base : none;
  std::size_t i = 0, j = 0;
  bool first = true;
  auto member = [&](std::string_view key, const scenarioValue& value) {
    // A Removed value is skipped before any comma is put, so no stray comma appears.
    if (value.form == scenarioValue::Form::Removed) return;
    if (!first) s.put(',');
    first = false;
    s.quoted(key);
    s.put(':');
    write(value, s);
  };
  s.put('{');
  // With base keys a,b,c and changes b,d, the output takes a from the text, b from the change (the
  // text's b is passed over), c from the text, and d from the change.
  while (i < base.members.size() || j < v.changes.size()) {
    const bool takeBase = j == v.changes.size() ||
                          (i < base.members.size() && base.key(base.members[i]) < v.changes[j].key);
    if (takeBase) {
      scenarioValue text;
      text.form = scenarioValue::Form::Text;
      text.begin = base.members[i].begin;
      text.end = base.members[i].end;
      member(base.key(base.members[i]), text);
      ++i;
      continue;
    }
    if (i < base.members.size() && base.key(base.members[i]) == v.changes[j].key) ++i;
    member(v.changes[j].key, *v.changes[j].value);
    ++j;
  }
  s.put('}');
}

scenarioValue scenarioValue::Of(json::Value v) {
  scenarioValue out;
  out.form = Form::Built;
  out.built = std::move(v);
  return out;
}

}  // namespace ostrel::tester
