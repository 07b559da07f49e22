// Export, diff, apply and validate: each builds its body, runs the pipeline,
// and checks the decoded answer against itself and the request before any of
// it is passed on.
#include <map>
#include <set>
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

using ck = std::pair<std::string, std::string>;

// One resource of the export answer, with its breach of the content rules
// that every resource file must meet (none when it meets them). The rules
// look at the answer's own members, before decoding fills in defaults.
template <class T>
struct exported {
  T entity;
  errors::Error breach;
};

struct snapshotResponse {
  std::int64_t hashVersion = 0;
  std::vector<exported<entities::Boundary>> boundaries;
  std::vector<exported<entities::Taint>> taints;
  std::vector<exported<entities::Variable>> variables;
  std::vector<domain::ManifestEntry> manifest;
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

template <class T>
Status decodeEntities(std::string_view src, const json::Value& root, std::string_view key,
                      std::vector<exported<T>>& out) {
  const json::Value* list = root.Find(key);
  if (!list || list->IsNull()) return {};
  return json::DecodeList(key, *list, out, [src](const json::Value& item, exported<T>& e) -> Status {
    if (auto st = entities::DecodeJSON(src, item, e.entity, false); !st) return st;
    e.breach = breachOf(item, e.entity);
    return {};
  });
}

Status decodeSnapshot(std::string_view src, const json::Value& v, snapshotResponse& out) {
  out = snapshotResponse();
  json::ObjectReader r(src, v);
  r.Int("hashVersion", out.hashVersion);
  if (auto st = r.Finish(); !st) return st;
  if (auto st = decodeEntities(src, v, "boundaries", out.boundaries); !st) return st;
  if (auto st = decodeEntities(src, v, "taints", out.taints); !st) return st;
  if (auto st = decodeEntities(src, v, "variables", out.variables); !st) return st;
  if (const json::Value* m = v.Find("manifest"); m && !m->IsNull()) {
    return json::DecodeList("manifest", *m, out.manifest, [src](const json::Value& item, domain::ManifestEntry& e) {
      return wire::decodeManifestEntry(src, item, e);
    });
  }
  return {};
}

Result<domain::ResourceSet> snapshotToResourceSet(const snapshotResponse& snap) {
  std::map<ck, std::string> content;
  auto remember = [&](std::string_view category, const std::string& key, Result<std::string> hash) -> Status {
    if (!hash) return errors::Fail(errors::Errorf("bff: hash server %s/%s: %w", category, key, hash.error()));
    if (!content.emplace(ck(std::string(category), key), std::move(*hash)).second) {
      return errors::Fail(
          errors::Errorf("%w: duplicate %s/%s in batch-get content", ErrMalformedResponse, category, key));
    }
    return {};
  };
  // A resource that no file could hold is refused before it is hashed (a
  // kind that cannot be written cannot be hashed either), so that a pull
  // fails before it changes anything.
  auto pass = [&](std::string_view category, const auto& list, auto keyOf) -> Status {
    for (std::size_t i = 0; i < list.size(); ++i) {
      const auto& e = list[i].entity;
      const std::string& key = keyOf(e);
      if (list[i].breach) {
        return errors::Fail(entities::UnwritableResource(category, key, i + 1, list[i].breach));
      }
      if (auto st = remember(category, key, entities::Hash(e)); !st) return st;
    }
    return {};
  };
  auto id = [](const auto& e) -> const std::string& { return e.ID; };
  auto name = [](const entities::Variable& v) -> const std::string& { return v.Name; };
  if (auto st = pass(entities::kBoundaries, snap.boundaries, id); !st) return errors::Fail(st.error());
  if (auto st = pass(entities::kTaints, snap.taints, id); !st) return errors::Fail(st.error());
  if (auto st = pass(entities::kVariables, snap.variables, name); !st) return errors::Fail(st.error());

  std::set<ck> named;
  for (const auto& e : snap.manifest) {
    ck key(e.Category, e.Key);
    if (named.count(key)) {
      return errors::Fail(errors::Errorf("%w: duplicate manifest entry %s/%s", ErrMalformedResponse, e.Category, e.Key));
    }
    auto it = content.find(key);
    if (it == content.end()) {
      return errors::Fail(
          errors::Errorf("%w: manifest entry %s/%s has no content", ErrMalformedResponse, e.Category, e.Key));
    }
    if (it->second != e.Hash) {
      return errors::Fail(errors::Errorf("%w: server hash mismatch for %s/%s", ErrMalformedResponse, e.Category, e.Key));
    }
    named.insert(std::move(key));
  }
  if (content.size() > named.size()) {
    return errors::Fail(errors::Errorf("%w: %d content object(s) missing from the manifest", ErrMalformedResponse,
                                       static_cast<long long>(content.size() - named.size())));
  }

  domain::ResourceSet set;
  for (const auto& b : snap.boundaries) set.Boundaries[b.entity.ID] = b.entity;
  // Reserved taints are checked like any other and only then left out.
  for (const auto& t : snap.taints) {
    if (!domain::IsReservedTaintID(t.entity.ID)) set.Taints[t.entity.ID] = t.entity;
  }
  for (const auto& v : snap.variables) set.Variables[v.entity.Name] = v.entity;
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

Result<std::vector<domain::Ref>> refsFrom(const std::vector<diffRef>& entries) {
  std::vector<domain::Ref> refs;
  for (const auto& e : entries) {
    auto cat = parseCategory(e.category);
    if (!cat) return errors::Fail(cat.error());
    refs.push_back(domain::Ref{*cat, e.key});
  }
  return refs;
}

template <class T>
Status addEntity(std::map<std::string, T>& dst, std::string_view category, const char* noun, const std::string& key,
                 const std::string& serverHash, const json::Raw& raw) {
  T entity;
  auto value = json::Parse(raw);
  Status decoded = value ? entities::DecodeJSON(raw, *value, entity, false) : Status(errors::Fail(value.error()));
  if (!decoded) {
    return errors::Fail(errors::Errorf(std::string("bff: decode server ") + noun + " %q: %w", key, decoded.error()));
  }
  const std::string* own = nullptr;
  if constexpr (std::is_same_v<T, entities::Variable>) {
    own = &entity.Name;
  } else {
    own = &entity.ID;
  }
  if (*own != key) {
    return errors::Fail(errors::Errorf("%w: %s content for %q is keyed %q", ErrMalformedResponse, category, key, *own));
  }
  auto hash = entities::Hash(entity);
  if (!hash) return errors::Fail(errors::Errorf("bff: hash server %s %q: %w", category, key, hash.error()));
  if (*hash != serverHash) {
    return errors::Fail(
        errors::Errorf("%w: %s/%s content does not match its serverHash", ErrMalformedResponse, category, key));
  }
  dst[key] = std::move(entity);
  return {};
}

Status addServerContent(domain::ResourceSet& remote, const std::string& category, const std::string& key,
                        const std::string& serverHash, const json::Raw& raw) {
  if (category == entities::kBoundaries) return addEntity(remote.Boundaries, category, "boundary", key, serverHash, raw);
  if (category == entities::kTaints) return addEntity(remote.Taints, category, "taint", key, serverHash, raw);
  return addEntity(remote.Variables, category, "variable", key, serverHash, raw);
}

Result<std::vector<domain::Ref>> contentRefs(const std::vector<diffContent>& entries, domain::ResourceSet& remote) {
  std::vector<domain::Ref> refs;
  for (const auto& e : entries) {
    auto cat = parseCategory(e.category);
    if (!cat) return errors::Fail(cat.error());
    if (!e.serverContent) {
      return errors::Fail(errors::Errorf("%w: %s/%s has no server content", ErrMalformedResponse, *cat, e.key));
    }
    if (auto st = addServerContent(remote, *cat, e.key, e.serverHash, *e.serverContent); !st) {
      return errors::Fail(st.error());
    }
    refs.push_back(domain::Ref{*cat, e.key});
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

Result<entities::Category> parseCategory(std::string_view s) {
  if (s == entities::kBoundaries || s == entities::kTaints || s == entities::kVariables) return std::string(s);
  return errors::Fail(errors::Errorf("bff: unknown category %q", s));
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

Status checkSeverities(const std::vector<domain::Finding>& findings) {
  for (const auto& f : findings) {
    if (f.Severity != "error" && f.Severity != "notice" && f.Severity != "warning") {
      return errors::Fail(
          errors::Errorf("%w: finding %q has unknown severity %q", ErrMalformedResponse, f.Code, f.Severity));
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
  Decoder answer = [&](std::string_view src, const json::Value& v) { return decodeSnapshot(src, v, snap); };
  Call call{"POST", &body, &answer, true, false, {}};
  call.content = Call::Content::Resources;
  if (auto st = doPath(c, "/boundaryConfiguration:export", call); !st) return errors::Fail(st.error());
  return snapshotToResourceSet(snap);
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
  Call call{"POST", &body, &answer, true, true, {}};
  call.content = Call::Content::Resources;
  if (auto st = doPath(c, "/boundaryConfiguration:diff", call); !st) return errors::Fail(st.error());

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
  auto added = refsFrom(*resp.added);
  if (!added) return errors::Fail(added.error());
  result.Added = std::move(*added);
  auto changed = contentRefs(*resp.changed, result.Remote);
  if (!changed) return errors::Fail(changed.error());
  result.Changed = std::move(*changed);
  auto removed = contentRefs(*resp.removed, result.Remote);
  if (!removed) return errors::Fail(removed.error());
  result.Removed = std::move(*removed);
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
  Call call{"POST", &body, &answer, false, true, {}};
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
    if (auto st = r.Finish(); !st) return st;
    if (const json::Value* f = v.Find("findings")) return wire::decodeFindings(src, *f, resp.findings);
    return {};
  };
  Call call{"POST", &body, &answer, true, true, {}};
  if (auto st = doPath(c, "/boundaryConfiguration:validate", call); !st) return errors::Fail(st.error());

  if (resp.hashVersion != entities::kHashVersion) {
    return errors::Fail(errors::Errorf("%w: validation hash version %d, want %d", ErrMalformedResponse,
                                       static_cast<long long>(resp.hashVersion), entities::kHashVersion));
  }
  if (resp.baseVersion != baseVersion) {
    return errors::Fail(errors::Errorf("%w: validation echoed base version %q, sent %q", ErrMalformedResponse,
                                       resp.baseVersion, baseVersion));
  }
  if (!resp.findings) {
    return errors::Fail(errors::Errorf("%w: validation response has no findings array", ErrMalformedResponse));
  }
  if (auto st = checkSeverities(*resp.findings); !st) return errors::Fail(st.error());
  domain::VerifyResult result;
  result.Mode = "validation";
  result.BaseVersion = resp.baseVersion;
  result.Findings = std::move(*resp.findings);
  return result;
}

}  // namespace ostrel::bff
