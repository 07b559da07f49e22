#include "testing/dev_account.h"

#include "entities/entities.h"
#include "internal/platform/json/json.h"

namespace ostrel::testing {

namespace json = platform::json;

namespace {

std::string version(long rev) { return "rev-" + std::to_string(rev); }

template <class T>
std::string formOf(const T& v) {
  return *v.MarshalJSON();
}

// The account's manifest as category/key -> hash.
std::map<std::pair<std::string, std::string>, std::string> hashes(const domain::ResourceSet& s) {
  std::map<std::pair<std::string, std::string>, std::string> out;
  for (const auto& [k, b] : s.Boundaries) out[{"boundaries", k}] = *entities::Hash(b);
  for (const auto& [k, t] : s.Taints) out[{"taints", k}] = *entities::Hash(t);
  for (const auto& [k, v] : s.Variables) out[{"variables", k}] = *entities::Hash(v);
  return out;
}

std::string contentOf(const domain::ResourceSet& s, const std::string& cat, const std::string& key) {
  if (cat == "boundaries") return formOf(s.Boundaries.at(key));
  if (cat == "taints") return formOf(s.Taints.at(key));
  return formOf(s.Variables.at(key));
}

}  // namespace

DevAccount::DevAccount(domain::ResourceSet initial) : set_(std::move(initial)) {}

void DevAccount::SetRejectMarker(std::string marker) {
  std::lock_guard l(mu_);
  rejectMarker_ = std::move(marker);
}

void DevAccount::FailNext(const std::string& path, int times, int status, int retryAfterSeconds) {
  std::lock_guard l(mu_);
  failures_[path] = {times, status, retryAfterSeconds};
}

void DevAccount::MoveAfterNextDiff() {
  std::lock_guard l(mu_);
  moveAfterDiff_ = true;
}

domain::ResourceSet DevAccount::Snapshot() const {
  std::lock_guard l(mu_);
  return set_;
}

std::string DevAccount::BaseVersion() const {
  std::lock_guard l(mu_);
  return version(revision_);
}

int DevAccount::Requests(const std::string& path) const {
  std::lock_guard l(mu_);
  auto it = requests_.find(path);
  return it == requests_.end() ? 0 : it->second;
}

DevAnswer DevAccount::envelope(int status, const std::string& code, const std::string& message,
                               const std::string& detailsJSON) {
  DevAnswer a;
  a.status = status;
  a.body = "{\"error\":{\"code\":" + json::QuoteString(code) + ",\"message\":" + json::QuoteString(message) +
           ",\"details\":" + detailsJSON + ",\"timestamp\":\"2026-01-01T00:00:00Z\",\"correlationId\":\"dev\"}}";
  return a;
}

void DevAccount::HoldNext(const std::string& path) {
  std::lock_guard l(mu_);
  holdPath_ = path;
}

void DevAccount::Release() {
  {
    std::lock_guard l(mu_);
    holdPath_.clear();
    holding_ = false;
  }
  released_.notify_all();
}

DevAnswer DevAccount::Handle(const std::string& method, const std::string& path, const std::string& body) {
  std::unique_lock l(mu_);
  ++requests_[path];
  if (!holdPath_.empty() && holdPath_ == path) {
    holdPath_.clear();
    holding_ = true;
    released_.wait(l, [&] { return !holding_; });
  }
  if (auto it = failures_.find(path); it != failures_.end() && it->second.times > 0) {
    --it->second.times;
    DevAnswer a = envelope(it->second.status, it->second.status == 429 ? "RATE_LIMITED" : "UNAVAILABLE",
                           "simulated failure");
    if (it->second.retryAfter > 0) a.headers["Retry-After"] = std::to_string(it->second.retryAfter);
    return a;
  }
  if (method != "POST") return envelope(405, "METHOD_NOT_ALLOWED", "method not allowed");
  if (path == "/boundaryConfiguration:export") return exportAll();
  if (path == "/boundaryConfiguration:diff") return diff(body);
  if (path == "/boundaryConfiguration:apply") return apply(body, false);
  if (path == "/boundaryConfiguration:validate") return apply(body, true);
  return envelope(404, "NOT_FOUND", "no such endpoint");
}

DevAnswer DevAccount::exportAll() {
  json::Writer w;
  w.BeginObject().Key("hashVersion").Int(1);
  w.Key("boundaries").BeginArray();
  for (const auto& [k, b] : set_.Boundaries) (void)entities::WriteJSON(w, b);
  w.EndArray().Key("taints").BeginArray();
  for (const auto& [k, t] : set_.Taints) (void)entities::WriteJSON(w, t);
  w.EndArray().Key("variables").BeginArray();
  for (const auto& [k, v] : set_.Variables) (void)entities::WriteJSON(w, v);
  w.EndArray().Key("manifest").BeginArray();
  for (const auto& [ck, h] : hashes(set_)) {
    w.BeginObject().Key("category").String(ck.first).Key("key").String(ck.second).Key("hash").String(h).EndObject();
  }
  w.EndArray().EndObject();
  return {200, *w.Finish(), {}};
}

DevAnswer DevAccount::diff(const std::string& body) {
  auto v = json::Parse(body);
  if (!v || !v->IsObject()) return envelope(400, "BAD_REQUEST", "body is not a JSON object");
  std::map<std::pair<std::string, std::string>, std::string> local;
  if (const auto* m = v->Find("manifest"); m && m->IsArray()) {
    for (const auto& e : m->items) {
      const auto* c = e.Find("category");
      const auto* k = e.Find("key");
      const auto* h = e.Find("hash");
      if (!c || !k || !h) return envelope(400, "BAD_REQUEST", "manifest entry needs category, key and hash");
      local[{c->text, k->text}] = h->text;
    }
  }
  auto account = hashes(set_);
  json::Writer w;
  w.BeginObject().Key("hashVersion").Int(1).Key("baseVersion").String(version(revision_));
  w.Key("added").BeginArray();
  for (const auto& [ck, h] : local) {
    if (!account.count(ck)) w.BeginObject().Key("category").String(ck.first).Key("key").String(ck.second).EndObject();
  }
  auto content = [&](const std::pair<std::string, std::string>& ck, const std::string& h) {
    w.BeginObject().Key("category").String(ck.first).Key("key").String(ck.second).Key("serverHash").String(h);
    w.Key("serverContent").RawValue(std::string_view(contentOf(set_, ck.first, ck.second)));
    w.EndObject();
  };
  w.EndArray().Key("changed").BeginArray();
  for (const auto& [ck, h] : local) {
    auto it = account.find(ck);
    if (it != account.end() && it->second != h) content(ck, it->second);
  }
  w.EndArray().Key("removed").BeginArray();
  for (const auto& [ck, h] : account) {
    if (!local.count(ck)) content(ck, h);
  }
  w.EndArray().EndObject();
  if (moveAfterDiff_) {
    moveAfterDiff_ = false;
    ++revision_;  // another writer landed a change that does not touch these resources
  }
  return {200, *w.Finish(), {}};
}

std::vector<std::string> DevAccount::rejected(const domain::ResourceSet& set) const {
  std::vector<std::string> ids;
  if (rejectMarker_.empty()) return ids;
  for (const auto& [k, b] : set.Boundaries) {
    for (const auto& r : b.Rules) {
      if (r.Code.find(rejectMarker_) != std::string::npos) {
        ids.push_back(k);
        break;
      }
    }
  }
  return ids;
}

DevAnswer DevAccount::apply(const std::string& body, bool dryRun) {
  auto v = json::Parse(body);
  if (!v || !v->IsObject()) return envelope(400, "BAD_REQUEST", "body is not a JSON object");
  const auto* base = v->Find("baseVersion");
  if (!base || base->text != version(revision_)) {
    return envelope(412, "BASE_VERSION_CONFLICT", "the account moved; re-diff and try again");
  }
  domain::ResourceSet next = set_;
  domain::ResourceSet upserts;
  auto each = [&](const char* key, auto&& f) -> bool {
    const auto* list = v->Find(key);
    if (!list || !list->IsArray()) return true;
    for (const auto& item : list->items) {
      if (!f(item)) return false;
    }
    return true;
  };
  bool ok = each("boundaries", [&](const json::Value& item) {
    entities::Boundary b;
    if (!entities::DecodeJSON(body, item, b, true)) return false;
    upserts.Boundaries[b.ID] = b;
    next.Boundaries[b.ID] = b;
    return true;
  });
  ok = ok && each("taints", [&](const json::Value& item) {
    entities::Taint t;
    if (!entities::DecodeJSON(body, item, t, true)) return false;
    next.Taints[t.ID] = t;
    return true;
  });
  ok = ok && each("variables", [&](const json::Value& item) {
    entities::Variable var;
    if (!entities::DecodeJSON(body, item, var, true)) return false;
    next.Variables[var.Name] = var;
    return true;
  });
  ok = ok && each("removed", [&](const json::Value& item) {
    const auto* c = item.Find("category");
    const auto* k = item.Find("key");
    if (!c || !k) return false;
    if (c->text == "boundaries") next.Boundaries.erase(k->text);
    if (c->text == "taints") next.Taints.erase(k->text);
    if (c->text == "variables") next.Variables.erase(k->text);
    return true;
  });
  if (!ok) return envelope(400, "BAD_REQUEST", "a resource could not be read");
  auto bad = rejected(next);
  if (dryRun) {
    json::Writer w;
    w.BeginObject().Key("hashVersion").Int(1).Key("baseVersion").String(version(revision_));
    w.Key("findings").BeginArray();
    for (const auto& id : bad) {
      domain::Finding f{.Category = "compile", .Code = "RULE_REJECTED",
                        .Message = "rule refused by the development service", .Severity = "error",
                        .BoundaryID = id, .Enabled = true};
      domain::WriteJSON(w, f);
    }
    w.EndArray().EndObject();
    return {200, *w.Finish(), {}};
  }
  if (!bad.empty()) {
    std::string details = "[";
    for (std::size_t i = 0; i < bad.size(); ++i) {
      if (i) details += ',';
      details += "{\"category\":\"boundaries\",\"key\":" + json::QuoteString(bad[i]) +
                 ",\"message\":\"rule refused by the development service\"}";
    }
    details += "]";
    return envelope(422, "INVALID_SYNC_REQUEST", "the change set was refused", details);
  }
  set_ = std::move(next);
  ++revision_;
  json::Writer w;
  w.BeginObject().Key("hashVersion").Int(1).Key("baseVersion").String(version(revision_));
  w.Key("stateChanged").Bool(true).Key("applied").BeginArray().EndArray().EndObject();
  return {200, *w.Finish(), {}};
}

}  // namespace ostrel::testing
