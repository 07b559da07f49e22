/*
 * Writes boundaries, taints and variables as JSON through a streaming writer, builds their
 * canonical text, hashes it with SHA-256, checks the required members of a parsed document and
 * decodes parsed JSON back into the structs. MarshalJSON goes through WriteJSON and the writer's
 * Finish. Hash goes through Canonicalize, which does not use the writer: Canon appends members by
 * hand in byte-wise key order, and RawCanon canonicalises the raw JSON values of variables.
 * Writing and hashing both accept only the variable kinds "list" and "param", and drop the other
 * kind's data members. The Require*Fields checks read the document as parsed, before DecodeJSON
 * fills the structs.
 */
#include "entities/entities.h"

#include "internal/platform/crypto/sha256.h"
#include "internal/platform/text/text.h"

namespace ostrel::entities {

namespace json = platform::json;
using errors::Status;

namespace {

// An empty string leaves the member out, so an empty value and a missing one produce the same
// JSON.
void optString(json::Writer& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.Key(key).String(v);
}

void stringList(json::Writer& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

// Errors from Finish, such as a raw value the writer refuses, are returned; out is filled only on
// success and only when it is not null.
Status finish(json::Writer& w, std::string* out) {
  OSTREL_TRY_ASSIGN(auto r, w.Finish());
  if (out) *out = std::move(r);
  return {};
}

Status unsupportedKind(const std::string& kind) {
  return errors::Fail(errors::Errorf("entities: unsupported variable kind %q (want \"list\" or \"param\")", kind));
}

// Canonical form written directly: members in byte-wise key order. Equal to
// writing the JSON form, reading it back and sorting it, without the round
// trip; a byte that is not valid UTF-8 ends as the character U+FFFD because
// the round trip turns the writer's \ufffd escape into it.
void canonString(std::string& out, std::string_view s) {
  if (platform::text::ValidUTF8(s)) {
    json::AppendString(out, s);
  } else {
    json::AppendString(out, platform::text::ToValidUTF8(s));
  }
}

// Appends members in the order they are called and never sorts them, so callers must call in
// byte-wise key order. Take closes the object and moves the text out, so it must be called once,
// last.
class Canon {
 public:
  explicit Canon(std::size_t hint) { out_.reserve(hint); out_ += '{'; }
  Canon& Str(std::string_view key, std::string_view v) {
    this->key(key);
    canonString(out_, v);
    return *this;
  }
  // An empty value is left out, the same as optString in WriteJSON, so both forms carry the same
  // members.
  Canon& OptStr(std::string_view key, std::string_view v) {
    if (!v.empty()) Str(key, v);
    return *this;
  }
  Canon& Bool(std::string_view key, bool v) {
    this->key(key);
    out_ += v ? "true" : "false";
    return *this;
  }
  // A member whose canonical value write(out) appends.
  template <class F>
  Canon& Member(std::string_view key, F&& write) {
    this->key(key);
    write(out_);
    return *this;
  }
  // Empty tags are left out, as WriteJSON does, so an absent tag list and an empty one hash alike.
  Canon& Tags(const std::vector<std::string>& tags) {
    if (tags.empty()) return *this;
    key("tags");
    out_ += '[';
    for (std::size_t i = 0; i < tags.size(); ++i) {
      if (i) out_ += ',';
      canonString(out_, tags[i]);
    }
    out_ += ']';
    return *this;
  }
  // The rule list is always written, even when empty, matching WriteJSON. Each rule object has
  // only "code", so nothing inside it needs sorting.
  Canon& Rules(const std::vector<Rule>& rules) {
    key("vorlinRules");
    out_ += '[';
    for (std::size_t i = 0; i < rules.size(); ++i) {
      if (i) out_ += ',';
      out_ += "{\"code\":";
      canonString(out_, rules[i].Code);
      out_ += '}';
    }
    out_ += ']';
    return *this;
  }
  std::string Take() {
    out_ += '}';
    return std::move(out_);
  }

 private:
  // A comma goes before every key except the first. Keys are appended as they are, without
  // escaping, so they must be plain literals.
  void key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += k;
    out_ += "\":";
  }
  std::string out_;
  bool first_ = true;
};

// A fixed 160 covers keys and literals, each rule adds 16 and each tag 4 for punctuation, and one
// eighth more is added for escapes. For example, with ID "b1" and nothing else: 162, plus 162/8 =
// 20, gives 182.
std::size_t sizeHint(const Boundary& b) {
  std::size_t n = 160 + b.ID.size() + b.Name.size() + b.Description.size() + b.Author.size();
  for (const auto& r : b.Rules) n += r.Code.size() + 16;
  for (const auto& t : b.Tags) n += t.size() + 4;
  return n + n / 8;
}

// The same estimate with a base of 96. For example, name "v" and elementType "object" with nothing
// else give 103, plus 12, which is 115.
std::size_t sizeHint(const Variable& v) {
  std::size_t n = 96 + v.Name.size() + v.Description.size() + v.Data.ElementType.size() + v.Data.Type.size();
  if (v.Data.Items) {
    for (const auto& item : *v.Data.Items) n += item.size() + 1;
  }
  if (v.Data.Value) n += v.Data.Value->size();
  return n + n / 8;
}

// Raw values appended in the canonical form that writing the variable's JSON
// form and reading it back gives them. The read-back caps nesting counted
// from the form's top, where list items sit three levels deep and a param's
// value two. The writer checks every raw value on its own first, so a value
// that it refuses is reported before any that only nests too deep for the
// read-back.
class RawCanon {
 public:
  static constexpr int kItemLevel = 3;
  static constexpr int kValueLevel = 2;

  // maxDepth is reduced by the level at which the value sits, so the value is held to the depth
  // the whole document would allow. On failure, Compact checks the text alone: if Compact also
  // fails, the value is invalid and its error returns at once; otherwise only the first depth
  // error is kept, and appending goes on.
  Status Append(std::string& out, std::string_view raw, int level) {
    json::ParseOptions opts;
    opts.maxDepth -= level;
    auto st = json::AppendCanonical(out, raw, opts);
    if (st) return {};
    // Invalid JSON or nested too deep: the writer's own check tells which.
    OSTREL_TRY(json::Compact(raw));
    if (!tooDeep_) tooDeep_ = st.error();
    return {};
  }
  // The depth error is reported only after every value has been checked, so an invalid value later
  // in a list takes precedence over an earlier value that is only too deep.
  Status Finish() const {
    if (tooDeep_) return errors::Fail(*tooDeep_);
    return {};
  }

 private:
  std::optional<errors::Error> tooDeep_;
};

// The canonical data object of a variable of the given kind: elementType
// before items, or type before value, the other kind's members left out.
Status canonData(std::string& out, const VariableData& d, bool isList) {
  RawCanon raw;
  if (isList) {
    out += "{\"elementType\":";
    canonString(out, d.ElementType);
    // A missing item list and an empty one both give "items":[], as WriteJSON writes them.
    out += ",\"items\":[";
    if (d.Items) {
      for (std::size_t i = 0; i < d.Items->size(); ++i) {
        if (i) out += ',';
        OSTREL_TRY(raw.Append(out, (*d.Items)[i], RawCanon::kItemLevel));
      }
    }
    out += "]}";
  } else {
    out += "{\"type\":";
    canonString(out, d.Type);
    out += ",\"value\":";
    // A missing value is written as null, the same text WriteJSON produces for it.
    if (!d.Value) {
      out += "null";
    } else if (auto st = raw.Append(out, *d.Value, RawCanon::kValueLevel); !st) {
      return st;
    }
    out += '}';
  }
  return raw.Finish();
}

// Writes the resource into a new writer and returns the finished text; a variable with an
// unsupported kind fails before anything is written.
template <class T>
Result<std::string> marshal(const T& v) {
  json::Writer w;
  OSTREL_TRY(WriteJSON(w, v));
  return w.Finish();
}

}  // namespace

// Member order is fixed: id, name, enabled, severity, enforcement and vorlinRules are always
// written; description, tags and author are written only when not empty.
Status WriteJSON(json::Writer& w, const Boundary& b) {
  w.BeginObject();
  w.Key("id").String(b.ID);
  w.Key("name").String(b.Name);
  w.Key("enabled").Bool(b.Enabled);
  optString(w, "description", b.Description);
  w.Key("severity").String(b.Severity);
  w.Key("enforcement").String(b.Enforcement);
  if (!b.Tags.empty()) {
    w.Key("tags");
    stringList(w, b.Tags);
  }
  optString(w, "author", b.Author);
  w.Key("vorlinRules").BeginArray();
  for (const auto& r : b.Rules) w.BeginObject().Key("code").String(r.Code).EndObject();
  w.EndArray();
  w.EndObject();
  return {};
}

Status WriteJSON(json::Writer& w, const Taint& t) {
  w.BeginObject();
  w.Key("id").String(t.ID);
  w.Key("enabled").Bool(t.Enabled);
  optString(w, "name", t.Name);
  optString(w, "description", t.Description);
  optString(w, "definition", t.Definition);
  optString(w, "source", t.Source);
  optString(w, "severity", t.Severity);
  optString(w, "enforcement", t.Enforcement);
  if (!t.Tags.empty()) {
    w.Key("tags");
    stringList(w, t.Tags);
  }
  optString(w, "author", t.Author);
  w.EndObject();
  return {};
}

Status WriteJSON(json::Writer& w, const Variable& v) {
  // The kind is compared exactly: "List" is not a list.
  const bool isList = v.Kind == "list";
  // The kind is checked before BeginObject, so a refusal never leaves a half-written object in the
  // caller's writer.
  if (!isList && v.Kind != "param") return unsupportedKind(v.Kind);
  w.BeginObject();
  w.Key("name").String(v.Name);
  w.Key("kind").String(v.Kind);
  optString(w, "description", v.Description);
  w.Key("data").BeginObject();
  if (isList) {
    w.Key("elementType").String(v.Data.ElementType);
    w.Key("items").BeginArray();
    if (v.Data.Items) {
      // Raw items go to the writer as they are; per the tests, invalid text such as "", "{", "1 2"
      // or "nul" makes Finish fail, and valid text comes out compacted with its member order kept.
      for (const auto& item : *v.Data.Items) w.RawValue(std::string_view(item));
    }
    w.EndArray();
  } else {
    w.Key("type").String(v.Data.Type);
    w.Key("value").RawValue(v.Data.Value);
  }
  w.EndObject();
  w.EndObject();
  return {};
}

Result<std::string> Boundary::MarshalJSON() const { return marshal(*this); }
Result<std::string> Taint::MarshalJSON() const { return marshal(*this); }
Result<std::string> Variable::MarshalJSON() const { return marshal(*this); }

// Standing alone, every member is left out when empty, including an empty item list and an empty
// value, and no kind is checked, so members of both kinds can appear.
Result<std::string> VariableData::MarshalJSON() const {
  json::Writer w;
  w.BeginObject();
  optString(w, "elementType", ElementType);
  if (Items && !Items->empty()) {
    w.Key("items").BeginArray();
    for (const auto& item : *Items) w.RawValue(std::string_view(item));
    w.EndArray();
  }
  optString(w, "type", Type);
  if (Value && !Value->empty()) w.Key("value").RawValue(std::string_view(*Value));
  w.EndObject();
  std::string out;
  OSTREL_TRY(finish(w, &out));
  return out;
}

Result<std::string> Canonicalize(const Boundary& b) {
  Canon c(sizeHint(b));
  // The keys are in byte-wise order: author, description, enabled, enforcement, id, name,
  // severity, tags, vorlinRules. A new member must be inserted at its sorted place.
  c.OptStr("author", b.Author)
      .OptStr("description", b.Description)
      .Bool("enabled", b.Enabled)
      .Str("enforcement", b.Enforcement)
      .Str("id", b.ID)
      .Str("name", b.Name)
      .Str("severity", b.Severity)
      .Tags(b.Tags)
      .Rules(b.Rules);
  return c.Take();
}

Result<std::string> Canonicalize(const Taint& t) {
  Canon c(256 + t.Definition.size() + t.Description.size());
  c.OptStr("author", t.Author)
      .OptStr("definition", t.Definition)
      .OptStr("description", t.Description)
      .Bool("enabled", t.Enabled)
      .OptStr("enforcement", t.Enforcement)
      .Str("id", t.ID)
      .OptStr("name", t.Name)
      .OptStr("severity", t.Severity)
      .OptStr("source", t.Source)
      .Tags(t.Tags);
  return c.Take();
}

Result<std::string> Canonicalize(const Variable& v) {
  const bool isList = v.Kind == "list";
  if (!isList && v.Kind != "param") return errors::Fail(unsupportedKind(v.Kind).error());
  Status data;
  Canon c(sizeHint(v));
  // "data" sorts before "description", "kind" and "name", so it comes first. The lambda stores
  // canonData's status, which is checked after the chain, and the partial text is then thrown
  // away.
  c.Member("data", [&](std::string& out) { data = canonData(out, v.Data, isList); })
      .OptStr("description", v.Description)
      .Str("kind", v.Kind)
      .Str("name", v.Name);
  if (!data) return errors::Fail(data.error());
  return c.Take();
}

namespace {
template <class T>
Result<std::string> hashOf(const T& v) {
  OSTREL_TRY_ASSIGN(const auto c, Canonicalize(v));
  return HashBytes(c);
}
}  // namespace

Result<std::string> Hash(const Boundary& b) { return hashOf(b); }
Result<std::string> Hash(const Taint& t) { return hashOf(t); }
Result<std::string> Hash(const Variable& v) { return hashOf(v); }

std::string HashBytes(std::string_view data) { return platform::crypto::Sha256Hex(data); }

const errors::Error ErrInvalidContent = errors::New("store: invalid resource content");

namespace {

// Each pair holds a name and whether it is missing; missing names are joined in the given order,
// for example "missing required field(s): enabled, vorlinRules".
Status requirePresent(std::initializer_list<std::pair<std::string_view, bool>> fields) {
  std::string missing;
  for (const auto& [name, isMissing] : fields) {
    if (!isMissing) continue;
    if (!missing.empty()) missing.append(", ");
    missing.append(name);
  }
  if (missing.empty()) return {};
  return errors::Fail(errors::Errorf("missing required field(s): %s", missing));
}

// Marks a member present when it is there and not null.
auto presence(bool& flag) {
  // The flag is captured by reference, so it must outlive the reader that calls this callback.
  return [&flag](const json::Value&) -> Status {
    flag = true;
    return {};
  };
}

}  // namespace

Status RequireBoundaryFields(const json::Value& doc) {
  std::optional<bool> enabled;
  bool rules = false;
  json::ObjectReader r("", doc);
  // enabled counts only when it is read as a boolean; vorlinRules counts whenever it is present,
  // whatever its type.
  r.OptBool("enabled", enabled).Custom("vorlinRules", presence(rules));
  OSTREL_TRY(r.Finish());
  return requirePresent({{"enabled", !enabled}, {"vorlinRules", !rules}});
}

Status RequireTaintFields(const json::Value& doc) {
  std::optional<bool> enabled;
  json::ObjectReader r("", doc);
  r.OptBool("enabled", enabled);
  OSTREL_TRY(r.Finish());
  return requirePresent({{"enabled", !enabled}});
}

Status RequireVariableFields(const json::Value& doc) {
  const json::Value* data = nullptr;
  std::string kind;
  json::ObjectReader r("", doc);
  // data points into doc, so it stays valid only while doc lives.
  r.String("kind", kind).Custom("data", [&](const json::Value& d) -> Status {
    data = &d;
    return {};
  });
  OSTREL_TRY(r.Finish());
  // Without data only that member is reported, whatever the kind is.
  if (!data) return requirePresent({{"data", true}});
  json::ObjectReader dr("", *data);
  if (kind == "list") {
    bool elementType = false, items = false;
    dr.Custom("elementType", presence(elementType)).Custom("items", presence(items));
    OSTREL_TRY(dr.Finish());
    return requirePresent({{"data.elementType", !elementType}, {"data.items", !items}});
  }
  if (kind == "param") {
    bool type = false, value = false;
    dr.Custom("type", presence(type)).Custom("value", presence(value));
    OSTREL_TRY(dr.Finish());
    return requirePresent({{"data.type", !type}, {"data.value", !value}});
  }
  // This is also reached when kind is missing, because kind then stays empty.
  return errors::Fail(errors::Errorf("unsupported variable kind %q (want %q or %q)", kind, "list", "param"));
}

errors::Error UnwritableResource(std::string_view category, std::string_view key, std::size_t position,
                                 const errors::Error& cause) {
  // For example, category "taints" with an empty key and position 3 gives "item 3 of taints cannot
  // be written as a resource file: " followed by the cause's text.
  std::string subject = key.empty()
                            ? errors::Sprintf("item %d of %s", static_cast<unsigned long long>(position), category)
                            : errors::Sprintf("%s %q", category, key);
  return errors::Wrap(subject + " cannot be written as a resource file: " + cause.Text(), {ErrInvalidContent, cause});
}

// strict also goes to the reader of each rule, so an unknown member inside a rule is refused too.
Status DecodeJSON(std::string_view src, const json::Value& v, Boundary& out, bool strict) {
  json::ObjectReader r(src, v);
  r.String("id", out.ID)
      .String("name", out.Name)
      .Bool("enabled", out.Enabled)
      .String("description", out.Description)
      .String("severity", out.Severity)
      .String("enforcement", out.Enforcement)
      .StringList("tags", out.Tags)
      .String("author", out.Author)
      .List("vorlinRules", out.Rules, [&](const json::Value& item, Rule& rule) {
        // A null rule reads as an empty one.
        return json::ObjectReader(src, item).String("code", rule.Code).Finish(strict);
      });
  return r.Finish(strict);
}

Status DecodeJSON(std::string_view src, const json::Value& v, Taint& out, bool strict) {
  json::ObjectReader r(src, v);
  r.String("id", out.ID)
      .Bool("enabled", out.Enabled)
      .String("name", out.Name)
      .String("description", out.Description)
      .String("definition", out.Definition)
      .String("source", out.Source)
      .String("severity", out.Severity)
      .String("enforcement", out.Enforcement)
      .StringList("tags", out.Tags)
      .String("author", out.Author);
  return r.Finish(strict);
}

Status DecodeJSON(std::string_view src, const json::Value& v, Variable& out, bool strict) {
  json::ObjectReader r(src, v);
  r.String("name", out.Name).String("kind", out.Kind).String("description", out.Description);
  // Members of both kinds are decoded whatever the kind is; the kind itself is not checked here.
  r.Custom("data", [&](const json::Value& d) -> Status {
    json::ObjectReader dr(src, d);
    dr.String("elementType", out.Data.ElementType);
    // A tree built from YAML has no source text: its items are written out instead.
    dr.RawList("items", out.Data.Items);
    dr.String("type", out.Data.Type).Raw("value", out.Data.Value);
    return dr.Finish(strict);
  });
  return r.Finish(strict);
}

}  // namespace ostrel::entities
