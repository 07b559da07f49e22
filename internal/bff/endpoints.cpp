// Export, diff, apply and validate: each builds its body, runs the pipeline,
// and checks the decoded answer against itself and the request before any of
// it is passed on.
#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "internal/bff/wire.h"

namespace ostrel::bff {

namespace json = platform::json;

namespace {

using std::chrono::seconds;

constexpr Duration kExportDeadline = seconds(90);
constexpr Duration kDiffDeadline = seconds(90);
constexpr Duration kApplyDeadline = seconds(180);
constexpr Duration kValidateDeadline = seconds(240);

// One resource of the export answer is decoded straight into the map node
// that the resource set will hold, so that it is never copied on its way.
template <class T>
using entityMap = std::map<std::string, T>;
template <class T>
using entityNode = typename entityMap<T>::node_type;

template <class T>
entityNode<T> newNode() {
  entityMap<T> m;
  return m.extract(m.try_emplace(std::string()).first);
}

// One resource of the export answer, with its breach of the content rules
// that every resource file must meet (none when it meets them). The rules
// look at the answer's own members, before decoding fills in defaults.
template <class T>
struct exported {
  entityNode<T> node;
  errors::Error breach;
};

// The answer's lists grow in blocks, so that a long list never holds a
// second, larger copy of itself while it grows.
template <class T>
using itemList = std::deque<T>;

// A SHA-256 content hash as its 32 bytes.
using digest = std::array<unsigned char, 32>;

// The digest that 64 lower-case hexadecimal digits spell; none for any other
// text, which no content hash equals.
std::optional<digest> digestOf(std::string_view hex) {
  if (hex.size() != 2 * digest().size()) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  digest d;
  for (std::size_t i = 0; i < d.size(); ++i) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    d[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return d;
}

// The three categories in the order the answer is checked; kOther for any
// other category text.
const std::string_view kCategories[] = {entities::kBoundaries, entities::kTaints, entities::kVariables};
constexpr std::uint8_t kOther = 3;

// A manifest entry as the checks need it: the category by its index, the
// hash as its digest.
struct manifestEntry {
  std::string key;
  std::unique_ptr<std::string> otherCategory;  // the text of an unknown category
  std::optional<digest> hash;
  std::uint8_t category = kOther;

  std::string_view categoryText() const {
    return category == kOther ? std::string_view(*otherCategory) : kCategories[category];
  }
  // "category/key" as an error shows it.
  std::string shown(const Redactor& r) const { return r.Text(std::string(categoryText()) + "/" + key); }
};

struct snapshotResponse {
  std::int64_t hashVersion = 0;
  itemList<exported<entities::Boundary>> boundaries;
  itemList<exported<entities::Taint>> taints;
  itemList<exported<entities::Variable>> variables;
  itemList<manifestEntry> manifest;
};

errors::Error breachOf(const json::Value& item, const entities::Boundary& b) {
  if (auto st = entities::RequireBoundaryFields(item); !st) return st.error();
  return b.ID.empty() ? errors::New(std::string(entities::kNoIdentity)) : errors::Error();
}

errors::Error breachOf(const json::Value& item, const entities::Taint& t) {
  if (domain::IsReservedTaintID(t.ID)) return {};  // never written to a file
  if (auto st = entities::RequireTaintFields(item); !st) return st.error();
  return t.ID.empty() ? errors::New(std::string(entities::kNoIdentity)) : errors::Error();
}

errors::Error breachOf(const json::Value& item, const entities::Variable& v) {
  if (auto st = entities::RequireVariableFields(item); !st) return st.error();
  return v.Name.empty() ? errors::New(std::string(entities::kNoIdentity)) : errors::Error();
}

const std::string& keyOf(const entities::Boundary& b) { return b.ID; }
const std::string& keyOf(const entities::Taint& t) { return t.ID; }
const std::string& keyOf(const entities::Variable& v) { return v.Name; }

template <class T>
Status decodeItem(std::string_view src, const json::Value& item, exported<T>& out) {
  out.node = newNode<T>();
  OSTREL_TRY(entities::DecodeJSON(src, item, out.node.mapped(), false));
  out.breach = breachOf(item, out.node.mapped());
  return {};
}

Status decodeItem(std::string_view src, const json::Value& item, manifestEntry& out) {
  domain::ManifestEntry e;
  OSTREL_TRY(wire::decodeManifestEntry(src, item, e));
  out.key = std::move(e.Key);
  out.category = static_cast<std::uint8_t>(std::find(std::begin(kCategories), std::end(kCategories), e.Category) -
                                           std::begin(kCategories));
  if (out.category == kOther) out.otherCategory = std::make_unique<std::string>(std::move(e.Category));
  out.hash = digestOf(e.Hash);
  return {};
}

// The items of one array member as the stream handed them over, in arrival
// order, with the decoding failures by position.
template <class T>
struct itemSlots {
  itemList<T> items;
  std::map<std::size_t, errors::Error> failed;

  std::size_t add(std::string_view src, const json::Value& item) {
    if (auto st = decodeItem(src, item, items.emplace_back()); !st) failed.emplace(items.size() - 1, st.error());
    return items.size() - 1;
  }

  // The member's items in the order of the answer (the last occurrence of a
  // repeated member), as a decoder of the whole answer would list them: the
  // first failing item ends it.
  Status take(std::string_view src, const json::Value& root, std::string_view key, itemList<T>& out) {
    const json::Value* list = root.Find(key);
    if (!list || list->IsNull()) return {};
    if (!list->IsArray()) return errors::Fail(json::MismatchError(*list, key, "array"));
    if (list->items.size() == 1 && failed.empty()) {
      // The usual answer: every item handed over, in one run.
      auto run = wire::ItemStream::Items(list->items.front());
      if (run && run->first == 0 && run->count == items.size()) {
        out = std::move(items);
        return {};
      }
    }
    for (const json::Value& item : list->items) {
      if (auto run = wire::ItemStream::Items(item)) {
        for (std::size_t i = run->first; i < run->first + run->count && i < items.size(); ++i) {
          if (auto f = failed.find(i); f != failed.end()) return errors::Fail(f->second);
          out.push_back(std::move(items[i]));
        }
        continue;
      }
      OSTREL_TRY(decodeItem(src, item, out.emplace_back()));
    }
    return {};
  }
};

// The export answer, read as it arrives: each resource and manifest entry is
// decoded as soon as its text is complete, and the text is dropped.
class snapshotStream : public Client::AnswerStream {
 public:
  explicit snapshotStream(snapshotResponse& out)
      : out_(out),
        items_({std::string(entities::kBoundaries), std::string(entities::kTaints),
                std::string(entities::kVariables), "manifest"},
               [this](std::string_view member, std::string_view src, const json::Value& item) {
                 if (member == entities::kBoundaries) return boundaries_.add(src, item);
                 if (member == entities::kTaints) return taints_.add(src, item);
                 if (member == entities::kVariables) return variables_.add(src, item);
                 return manifest_.add(src, item);
               }) {}

  void Begin() override {
    items_.Reset();
    boundaries_ = {};
    taints_ = {};
    variables_ = {};
    manifest_ = {};
  }
  void Feed(std::string_view piece) override { items_.Feed(piece); }
  Status Parsed() override { return items_.Finish(); }
  Status Decode() override {
    out_ = snapshotResponse();
    std::string_view src = items_.Source();
    const json::Value& v = items_.Root();
    json::ObjectReader r(src, v);
    r.Int("hashVersion", out_.hashVersion);
    Status st = r.Finish();
    if (st) st = boundaries_.take(src, v, entities::kBoundaries, out_.boundaries);
    if (st) st = taints_.take(src, v, entities::kTaints, out_.taints);
    if (st) st = variables_.take(src, v, entities::kVariables, out_.variables);
    if (st) st = manifest_.take(src, v, "manifest", out_.manifest);
    Begin();  // what was not taken is of no further use
    return st;
  }

 private:
  snapshotResponse& out_;
  wire::ItemStream items_;
  itemSlots<exported<entities::Boundary>> boundaries_;
  itemSlots<exported<entities::Taint>> taints_;
  itemSlots<exported<entities::Variable>> variables_;
  itemSlots<manifestEntry> manifest_;
};

// A resource's key (in the set's own map node) and content hash, and whether
// a manifest entry has named it.
struct hashed {
  const std::string* key;
  digest hash;
  bool named = false;
};

// The content pass over one category: each resource in answer order is
// checked, hashed and moved into the set's map, whose insertion finds a key
// seen before. A resource that no file could hold is refused before it is
// hashed (a kind that cannot be written cannot be hashed either), so that a
// pull fails before it changes anything.
template <class T>
Result<std::vector<hashed>> contentPass(std::string_view category, itemList<exported<T>>& list, entityMap<T>& dst,
                                       const Redactor& r) {
  std::vector<hashed> seen;
  seen.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    entityNode<T>& node = list[i].node;
    const std::string& key = keyOf(node.mapped());
    if (list[i].breach) {
      return errors::Fail(entities::UnwritableResource(category, r.Text(key), i + 1, r.Cause(list[i].breach)));
    }
    auto hex = entities::Hash(node.mapped());
    if (!hex) {
      return errors::Fail(errors::Errorf("bff: hash server %s/%s: %w", category, r.Text(key), r.Cause(hex.error())));
    }
    node.key() = key;
    auto placed = dst.insert(std::move(node));
    if (!placed.inserted) {
      return errors::Fail(errors::Errorf("%w: duplicate %s/%s in batch-get content", ErrMalformedResponse, category,
                                         r.Text(placed.node.key())));
    }
    // Hash texts are always 64 lower-case hexadecimal digits.
    seen.push_back(hashed{&placed.position->first, digestOf(*hex).value_or(digest{})});
  }
  itemList<exported<T>>().swap(list);
  std::sort(seen.begin(), seen.end(), [](const hashed& a, const hashed& b) { return *a.key < *b.key; });
  return seen;
}

// Takes the answer apart: its resources move into the set, exactly as sent;
// only the errors show the answer's words cut.
Result<domain::ResourceSet> snapshotToResourceSet(snapshotResponse&& snap, const Redactor& r) {
  domain::ResourceSet set;
  std::vector<hashed> content[std::size(kCategories)];
  {
    OSTREL_TRY_ASSIGN(content[0], contentPass(entities::kBoundaries, snap.boundaries, set.Boundaries, r));
    OSTREL_TRY_ASSIGN(content[1], contentPass(entities::kTaints, snap.taints, set.Taints, r));
    OSTREL_TRY_ASSIGN(content[2], contentPass(entities::kVariables, snap.variables, set.Variables, r));
  }

  std::size_t named = 0;
  for (const manifestEntry& e : snap.manifest) {
    hashed* found = nullptr;
    if (e.category != kOther) {
      auto& list = content[e.category];
      auto it = std::lower_bound(list.begin(), list.end(), e.key,
                                 [](const hashed& h, const std::string& key) { return *h.key < key; });
      if (it != list.end() && *it->key == e.key) found = &*it;
    }
    if (found && found->named) {
      return errors::Fail(errors::Errorf("%w: duplicate manifest entry %s", ErrMalformedResponse, e.shown(r)));
    }
    if (!found) {
      return errors::Fail(errors::Errorf("%w: manifest entry %s has no content", ErrMalformedResponse, e.shown(r)));
    }
    if (e.hash != found->hash) {
      return errors::Fail(errors::Errorf("%w: server hash mismatch for %s", ErrMalformedResponse, e.shown(r)));
    }
    found->named = true;
    ++named;
  }
  const std::size_t total = content[0].size() + content[1].size() + content[2].size();
  if (total > named) {
    return errors::Fail(errors::Errorf("%w: %d content object(s) missing from the manifest", ErrMalformedResponse,
                                       static_cast<long long>(total - named)));
  }

  // Reserved taints are checked like any other and only then left out.
  std::erase_if(set.Taints, [](const auto& t) { return domain::IsReservedTaintID(t.first); });
  return set;
}

struct diffRef {
  std::string category;
  std::string key;
};

struct diffContent {
  std::string category;
  std::string key;
  std::string serverHash;
  std::optional<json::Raw> serverContent;
};

struct diffResponse {
  std::int64_t hashVersion = 0;
  std::string baseVersion;
  std::optional<std::vector<diffRef>> added;
  std::optional<std::vector<diffContent>> changed;
  std::optional<std::vector<diffContent>> removed;
};

Status decodeDiff(std::string_view src, const json::Value& v, diffResponse& out) {
  out = diffResponse();
  json::ObjectReader r(src, v);
  r.Int("hashVersion", out.hashVersion).String("baseVersion", out.baseVersion);
  r.List("added", out.added, [src](const json::Value& item, diffRef& ref) {
    return json::ObjectReader(src, item).String("category", ref.category).String("key", ref.key).Finish();
  });
  auto contents = [&](std::string_view key, std::optional<std::vector<diffContent>>& dst) {
    r.List(key, dst, [src](const json::Value& item, diffContent& c) {
      return json::ObjectReader(src, item)
          .String("category", c.category)
          .String("key", c.key)
          .String("serverHash", c.serverHash)
          .Raw("serverContent", c.serverContent)
          .Finish();
    });
  };
  contents("changed", out.changed);
  contents("removed", out.removed);
  return r.Finish();
}

Result<std::vector<domain::Ref>> refsFrom(const std::vector<diffRef>& entries, const Redactor& r) {
  std::vector<domain::Ref> refs;
  for (const auto& e : entries) {
    OSTREL_TRY_ASSIGN(const auto cat, parseCategory(e.category, r));
    refs.push_back(domain::Ref{cat, e.key});
  }
  return refs;
}

template <class T>
Status addEntity(std::map<std::string, T>& dst, std::string_view category, const char* noun, const std::string& key,
                 const std::string& serverHash, const json::Raw& raw, const Redactor& r) {
  T entity;
  auto value = json::Parse(raw);
  Status decoded = value ? entities::DecodeJSON(raw, *value, entity, false) : Status(errors::Fail(value.error()));
  if (!decoded) {
    return errors::Fail(
        errors::Errorf(std::string("bff: decode server ") + noun + " %q: %w", r.Text(key), r.Cause(decoded.error())));
  }
  const std::string* own = nullptr;
  if constexpr (std::is_same_v<T, entities::Variable>) {
    own = &entity.Name;
  } else {
    own = &entity.ID;
  }
  if (*own != key) {
    return errors::Fail(errors::Errorf("%w: %s content for %q is keyed %q", ErrMalformedResponse, category, r.Text(key),
                                       r.Text(*own)));
  }
  auto hash = entities::Hash(entity);
  if (!hash) {
    return errors::Fail(errors::Errorf("bff: hash server %s %q: %w", category, r.Text(key), r.Cause(hash.error())));
  }
  if (*hash != serverHash) {
    return errors::Fail(errors::Errorf("%w: %s/%s content does not match its serverHash", ErrMalformedResponse,
                                       category, r.Text(key)));
  }
  dst[key] = std::move(entity);
  return {};
}

Status addServerContent(domain::ResourceSet& remote, const std::string& category, const std::string& key,
                        const std::string& serverHash, const json::Raw& raw, const Redactor& r) {
  if (category == entities::kBoundaries) {
    return addEntity(remote.Boundaries, category, "boundary", key, serverHash, raw, r);
  }
  if (category == entities::kTaints) return addEntity(remote.Taints, category, "taint", key, serverHash, raw, r);
  return addEntity(remote.Variables, category, "variable", key, serverHash, raw, r);
}

Result<std::vector<domain::Ref>> contentRefs(const std::vector<diffContent>& entries, domain::ResourceSet& remote,
                                             const Redactor& r) {
  std::vector<domain::Ref> refs;
  for (const auto& e : entries) {
    OSTREL_TRY_ASSIGN(const auto cat, parseCategory(e.category, r));
    if (!e.serverContent) {
      return errors::Fail(errors::Errorf("%w: %s/%s has no server content", ErrMalformedResponse, cat, r.Text(e.key)));
    }
    OSTREL_TRY(addServerContent(remote, cat, e.key, e.serverHash, *e.serverContent, r));
    refs.push_back(domain::Ref{cat, e.key});
  }
  return refs;
}

struct applyResponse {
  std::int64_t hashVersion = 0;
  std::string baseVersion;
};

struct verificationResponse {
  std::int64_t hashVersion = 0;
  std::string baseVersion;
  std::optional<std::vector<domain::Finding>> findings;
};

}  // namespace

Result<entities::Category> parseCategory(std::string_view s, const Redactor& shown) {
  if (s == entities::kBoundaries || s == entities::kTaints || s == entities::kVariables) return std::string(s);
  return errors::Fail(errors::Errorf("bff: unknown category %q", shown.Text(std::string(s))));
}

SortedEntities sortedEntities(const domain::ResourceSet& set) {
  // The maps hold their keys in byte-wise order already.
  SortedEntities out;
  for (const auto& [id, b] : set.Boundaries) out.boundaries.push_back(&b);
  for (const auto& [id, t] : set.Taints) {
    if (!domain::IsReservedTaintID(id)) out.taints.push_back(&t);
  }
  for (const auto& [name, v] : set.Variables) out.variables.push_back(&v);
  return out;
}

Status checkSeverities(const std::vector<domain::Finding>& findings, const Redactor& shown) {
  for (const auto& f : findings) {
    if (f.Severity != "error" && f.Severity != "notice" && f.Severity != "warning") {
      return errors::Fail(errors::Errorf("%w: finding %q has unknown severity %q", ErrMalformedResponse,
                                         shown.Text(f.Code), shown.Text(f.Severity)));
    }
  }
  return {};
}

Result<domain::ResourceSet> Client::BatchGet(const Context& ctx) const {
  Context c = ctx.WithTimeout(kExportDeadline);
  snapshotResponse snap;
  Encoder body = [] {
    json::Writer w;
    w.BeginObject().Key("hashVersion").Int(entities::kHashVersion).EndObject();
    return w.Finish();
  };
  snapshotStream answer(snap);
  Call call{.method = "POST", .body = &body, .retry = true, .stream = &answer};
  OSTREL_TRY(doPath(c, "/boundaryConfiguration:export", call));
  return snapshotToResourceSet(std::move(snap), redactor());
}

Result<domain::DiffResult> Client::DiffManifest(const Context& ctx, const domain::Manifest& m) const {
  Context c = ctx.WithTimeout(kDiffDeadline);
  diffResponse resp;
  Encoder body = [&m] {
    json::Writer w;
    w.BeginObject().Key("hashVersion").Int(m.HashVersion).Key("manifest");
    wire::writeManifestEntries(w, m.Entries);
    w.EndObject();
    return w.Finish();
  };
  Decoder answer = [&](std::string_view src, const json::Value& v) { return decodeDiff(src, v, resp); };
  Call call{.method = "POST", .body = &body, .answer = &answer, .retry = true, .gzip = true};
  OSTREL_TRY(doPath(c, "/boundaryConfiguration:diff", call));

  if (resp.baseVersion.empty()) {
    return errors::Fail(errors::Errorf("%w: diff response has no base version", ErrMalformedResponse));
  }
  if (resp.hashVersion != entities::kHashVersion) {
    return errors::Fail(errors::Errorf("%w: diff hash version %d, want %d", ErrMalformedResponse,
                                       static_cast<long long>(resp.hashVersion), entities::kHashVersion));
  }
  if (!resp.added) return errors::Fail(errors::Errorf("%w: diff response has no %q array", ErrMalformedResponse, "added"));
  if (!resp.changed) {
    return errors::Fail(errors::Errorf("%w: diff response has no %q array", ErrMalformedResponse, "changed"));
  }
  if (!resp.removed) {
    return errors::Fail(errors::Errorf("%w: diff response has no %q array", ErrMalformedResponse, "removed"));
  }

  domain::DiffResult result;
  result.BaseVersion = resp.baseVersion;
  OSTREL_TRY_ASSIGN(result.Added, refsFrom(*resp.added, redactor()));
  OSTREL_TRY_ASSIGN(result.Changed, contentRefs(*resp.changed, result.Remote, redactor()));
  OSTREL_TRY_ASSIGN(result.Removed, contentRefs(*resp.removed, result.Remote, redactor()));
  return result;
}

Status Client::BatchApply(const Context& ctx, const domain::BatchApply& batch, const std::string& baseVersion) const {
  Context c = ctx.WithTimeout(kApplyDeadline);
  applyRequest req = newApplyRequest(batch, baseVersion);
  applyResponse resp;
  Encoder body = [&req] { return req.Marshal(); };
  Decoder answer = [&](std::string_view src, const json::Value& v) {
    resp = applyResponse();
    json::ObjectReader r(src, v);
    r.Int("hashVersion", resp.hashVersion).String("baseVersion", resp.baseVersion);
    return r.Finish();
  };
  // An apply is never repeated: a second one could apply the change set twice.
  Call call{.method = "POST", .body = &body, .answer = &answer, .retry = false, .gzip = true};
  errors::Error failure;
  if (auto st = doPath(c, "/boundaryConfiguration:apply", call); !st) {
    failure = st.error();
  } else if (resp.baseVersion.empty()) {
    failure = errors::Errorf("%w: apply response has no base version", ErrMalformedResponse);
  }
  if (!failure) return {};
  // An answer that arrived but cannot be read leaves the outcome unknown:
  // the change may or may not have landed.
  if (errors::Is(failure, ErrMalformedResponse)) {
    return errors::Fail(errors::Errorf("%w: %w", ErrOutcomeIndeterminate, failure));
  }
  return errors::Fail(failure);
}

Result<domain::VerifyResult> Client::Validate(const Context& ctx, const domain::BatchApply& batch,
                                              const std::string& baseVersion) const {
  Context c = ctx.WithTimeout(kValidateDeadline);
  applyRequest req = newApplyRequest(batch, baseVersion);
  verificationResponse resp;
  Encoder body = [&req] { return req.Marshal(); };
  Decoder answer = [&](std::string_view src, const json::Value& v) -> Status {
    resp = verificationResponse();
    json::ObjectReader r(src, v);
    r.Int("hashVersion", resp.hashVersion).String("baseVersion", resp.baseVersion);
    OSTREL_TRY(r.Finish());
    if (const json::Value* f = v.Find("findings")) return wire::decodeFindings(src, *f, resp.findings);
    return {};
  };
  Call call{.method = "POST", .body = &body, .answer = &answer, .retry = true, .gzip = true};
  OSTREL_TRY(doPath(c, "/boundaryConfiguration:validate", call));

  if (resp.hashVersion != entities::kHashVersion) {
    return errors::Fail(errors::Errorf("%w: validation hash version %d, want %d", ErrMalformedResponse,
                                       static_cast<long long>(resp.hashVersion), entities::kHashVersion));
  }
  if (resp.baseVersion != baseVersion) {
    return errors::Fail(errors::Errorf("%w: validation echoed base version %q, sent %q", ErrMalformedResponse,
                                       redactor().Text(resp.baseVersion), redactor().Text(baseVersion)));
  }
  if (!resp.findings) {
    return errors::Fail(errors::Errorf("%w: validation response has no findings array", ErrMalformedResponse));
  }
  OSTREL_TRY(checkSeverities(*resp.findings, redactor()));
  domain::VerifyResult result;
  result.Mode = "validation";
  result.BaseVersion = resp.baseVersion;
  result.Findings = std::move(*resp.findings);
  wire::cutShown(redactor(), result.Findings);
  return result;
}

}  // namespace ostrel::bff
