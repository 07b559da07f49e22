/*
 * An in-process fake of the account service, answering request paths with status, body and
 * headers. One mutex guards the resource set, its revision and all scripted behaviour. Handle
 * first counts the request, then may hold it, may answer with a scripted failure, and otherwise
 * dispatches to export, diff, apply or validate, verification runs and a small evaluator. Writes
 * must name the current revision as baseVersion, and each successful apply advances it.
 * Verification runs are stored by id and move from queued through running to succeeded as they are
 * read.
 */
#include "testing/dev_account.h"

#include <chrono>

#include "entities/entities.h"
#include "internal/platform/json/json.h"

namespace ostrel::testing {

namespace json = platform::json;

namespace {

// Revision 3 is written as "rev-3". Diff, apply and verify all compare and report versions in this
// form.
std::string version(long rev) { return "rev-" + std::to_string(rev); }

template <class T>
std::string formOf(const T& v) {
  return *v.MarshalJSON();
}

// The account's manifest as category/key -> hash.
std::map<std::pair<std::string, std::string>, std::string> hashes(const domain::ResourceSet& s) {
  // Keys are (category, key) pairs, so the manifest is ordered by category and then by key.
  std::map<std::pair<std::string, std::string>, std::string> out;
  for (const auto& [k, b] : s.Boundaries) out[{"boundaries", k}] = *entities::Hash(b);
  for (const auto& [k, t] : s.Taints) out[{"taints", k}] = *entities::Hash(t);
  for (const auto& [k, v] : s.Variables) out[{"variables", k}] = *entities::Hash(v);
  return out;
}

std::string contentOf(const domain::ResourceSet& s, const std::string& cat, const std::string& key) {
  // Any category other than boundaries or taints is looked up among the variables.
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

void DevAccount::SetEcho(std::string text) {
  std::lock_guard l(mu_);
  echo_ = std::move(text);
}

void DevAccount::FailNext(const std::string& path, int times, int status, int retryAfterSeconds, std::string code) {
  std::lock_guard l(mu_);
  // A new script for a path replaces any earlier one, including its remaining count.
  failures_[path] = {times, status, retryAfterSeconds, std::move(code)};
}

void DevAccount::FailNextPages(const std::string& path, int times, int status, std::string code) {
  std::lock_guard l(mu_);
  // Page failures carry no Retry-After.
  pageFailures_[path] = {times, status, 0, std::move(code)};
}

// Each call uses up one of the remaining failures. With times = 2, the first two calls fail and
// the third returns nullopt, so the real handler runs.
std::optional<DevAnswer> DevAccount::scripted(std::map<std::string, Failure>& failures, const std::string& path) {
  auto it = failures.find(path);
  if (it == failures.end() || it->second.times <= 0) return std::nullopt;
  Failure& f = it->second;
  --f.times;
  // A scripted 200 yields a body that does not parse as JSON, for testing how clients handle
  // malformed answers.
  if (f.status == 200) return DevAnswer{200, "{\"verificationId\": <not json>", {}};
  // An empty code falls back by status: 429 gives RATE_LIMITED and any other status gives
  // UNAVAILABLE.
  std::string code = f.code.empty() ? (f.status == 429 ? "RATE_LIMITED" : "UNAVAILABLE") : f.code;
  DevAnswer a = envelope(f.status, code, "simulated failure");
  if (f.retryAfter > 0) a.headers["Retry-After"] = std::to_string(f.retryAfter);
  return a;
}

// One-shot: the next diff answers with the current version and then advances the revision.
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

// Counts every request to the path, including held and scripted-failure ones; 0 if none arrived.
int DevAccount::Requests(const std::string& path) const {
  std::lock_guard l(mu_);
  auto it = requests_.find(path);
  return it == requests_.end() ? 0 : it->second;
}

DevAnswer DevAccount::envelope(int status, const std::string& code, const std::string& message,
                               const std::string& detailsJSON) {
  DevAnswer a;
  a.status = status;
  // detailsJSON is inserted as raw JSON text, so callers must pass a valid JSON value.
  a.body = "{\"error\":{\"code\":" + json::QuoteString(code) + ",\"message\":" + json::QuoteString(said(message)) +
           ",\"details\":" + detailsJSON + ",\"timestamp\":\"2026-01-01T00:00:00Z\",\"correlationId\":\"dev\"}}";
  return a;
}

void DevAccount::HoldNext(const std::string& path) {
  std::lock_guard l(mu_);
  holdPath_ = path;
}

// Returns false if no request reached the hold within a minute.
bool DevAccount::WaitUntilHeld() {
  std::unique_lock l(mu_);
  return held_.wait_for(l, std::chrono::minutes(1), [&] { return holding_; });
}

// The notify comes after the lock is released, so the woken handler can take mu_ at once.
void DevAccount::Release() {
  {
    std::lock_guard l(mu_);
    holdPath_.clear();
    holding_ = false;
  }
  released_.notify_all();
}

void DevAccount::SetRunReads(int reads) {
  std::lock_guard l(mu_);
  runReads_ = reads;
}

void DevAccount::SetFindingsPageSize(int n) {
  std::lock_guard l(mu_);
  // Sizes below 1 are raised to 1, so pagination always advances.
  pageSize_ = n > 0 ? n : 1;
}

void DevAccount::SetVerificationUnavailable(bool on) {
  std::lock_guard l(mu_);
  verificationUnavailable_ = on;
}

void DevAccount::SetSkillAnswer(std::string body) {
  std::lock_guard l(mu_);
  skillAnswer_ = std::move(body);
}

DevAnswer DevAccount::Handle(const std::string& method, const std::string& path, const std::string& body) {
  return Handle(method, path, body, "", "");
}

DevAnswer DevAccount::Handle(const std::string& method, const std::string& path, const std::string& body,
                             const std::string& idempotencyKey, const std::string& pageToken) {
  std::unique_lock l(mu_);
  // The request is counted before any hold or failure, so Requests sees a held call at once.
  ++requests_[path];
  // The hold is one-shot. While waiting on released_, the handler gives up mu_, so other requests
  // and the test's own calls can proceed.
  if (!holdPath_.empty() && holdPath_ == path) {
    holdPath_.clear();
    holding_ = true;
    held_.notify_all();
    released_.wait(l, [&] { return !holding_; });
  }
  // Page failures apply only to requests that carry a page token and are checked before the
  // general script for the same path.
  if (!pageToken.empty()) {
    if (auto a = scripted(pageFailures_, path)) return *a;
  }
  if (auto a = scripted(failures_, path)) return *a;
  static const std::string kRuns = "/boundaryConfiguration/verifications/";
  // The remainder of the path after the prefix is the verification id.
  if (method == "GET" && path.starts_with(kRuns)) return readRun(path.substr(kRuns.size()), pageToken);
  if (method == "GET" && path == "/boundaries/schema") {
    // The format arrives as the query; DevService passes it in pageToken's place.
    if (pageToken == "json") {
      return {200, R"({"jsonSchema":{"entityTypes":{"User":{},"Tool":{}},"actions":{"send_email":{},"run_shell":{}}}})", {}};
    }
    return {200, R"({"cedarSchema":"entity User;\nentity Tool;\naction send_email, run_shell appliesTo { principal: User, resource: Tool };\n"})", {}};
  }
  if (method == "GET" && path == "/boundaryConfiguration/skill") {
    if (!skillAnswer_.empty()) return {200, skillAnswer_, {}};
    return {200,
            R"({"name":"boundaries-authoring","version":"1.0.0","files":[)"
            R"({"path":"SKILL.md","content":"# Authoring boundaries\n\nWrite one boundary per file.\n"},)"
            R"({"path":"reference/rules.md","content":"# Rules\n\nforbid and permit.\n"}]})",
            {}};
  }
  // Every GET not matched above gets a 405, as do other methods.
  if (method != "POST") return envelope(405, "METHOD_NOT_ALLOWED", "method not allowed");
  if (path == "/boundaryConfiguration:verify") return verify(body, idempotencyKey);
  if (path == "/boundaryConfiguration:testBoundaries") return evaluate(body);
  if (path == "/boundaryConfiguration:export") return exportAll();
  if (path == "/boundaryConfiguration:diff") return diff(body);
  if (path == "/boundaryConfiguration:apply") return apply(body, false);
  if (path == "/boundaryConfiguration:validate") return apply(body, true);
  return envelope(404, "NOT_FOUND", "no such endpoint");
}

// The manifest is recomputed only when the revision has moved since it was last hashed; apply is
// the only place that changes set_ together with the revision.
const std::map<std::pair<std::string, std::string>, std::string>& DevAccount::accountHashes() {
  if (hashedRevision_ != revision_) {
    hashes_ = hashes(set_);
    hashedRevision_ = revision_;
  }
  return hashes_;
}

void DevAccount::AddExportItem(const std::string& category, std::string rawJSON) {
  std::lock_guard l(mu_);
  exportItems_.emplace_back(category, std::move(rawJSON));
}

namespace {

// The key and hash the tool would give a raw export item; a hash no content
// has when the tool cannot hash it.
template <class T>
std::pair<std::string, std::string> keyAndHash(const std::string& raw, const char* keyMember) {
  // A key is read from the raw JSON even when the item cannot be decoded as an entity; the hash
  // stays 64 'f' characters unless parsing and hashing both succeed.
  std::pair<std::string, std::string> out{"", std::string(64, 'f')};
  if (auto v = json::Parse(raw); v) {
    if (const auto* k = v->Find(keyMember)) out.first = k->text;
  }
  if (auto e = entities::ParseJSON<T>(raw, false); e) {
    if (auto h = entities::Hash(*e); h) out.second = *h;
  }
  return out;
}

}  // namespace

// Each array lists the set's own entities first and then the raw extra items of that category. The
// manifest has the same order: the account hashes first, then one entry per extra item.
DevAnswer DevAccount::exportAll() {
  json::Writer w;
  auto extras = [&](const char* category) {
    for (const auto& [c, raw] : exportItems_) {
      if (c == category) w.RawValue(std::string_view(raw));
    }
  };
  w.BeginObject().Key("hashVersion").Int(1);
  w.Key("boundaries").BeginArray();
  for (const auto& [k, b] : set_.Boundaries) (void)entities::WriteJSON(w, b);
  extras("boundaries");
  w.EndArray().Key("taints").BeginArray();
  for (const auto& [k, t] : set_.Taints) (void)entities::WriteJSON(w, t);
  extras("taints");
  w.EndArray().Key("variables").BeginArray();
  for (const auto& [k, v] : set_.Variables) (void)entities::WriteJSON(w, v);
  extras("variables");
  w.EndArray().Key("manifest").BeginArray();
  auto entry = [&](const std::string& category, const std::string& key, const std::string& hash) {
    w.BeginObject().Key("category").String(category).Key("key").String(key).Key("hash").String(hash).EndObject();
  };
  for (const auto& [ck, h] : accountHashes()) entry(ck.first, ck.second, h);
  for (const auto& [category, raw] : exportItems_) {
    auto [key, hash] = category == "boundaries" ? keyAndHash<entities::Boundary>(raw, "id")
                       : category == "taints"   ? keyAndHash<entities::Taint>(raw, "id")
                                                : keyAndHash<entities::Variable>(raw, "name");
    entry(category, key, hash);
  }
  w.EndArray().EndObject();
  return {200, *w.Finish(), {}};
}

// If the local manifest is {a:1, b:2} and the account has {b:3, c:4}, then a is added, b is
// changed (with server hash 3 and its content), and c is removed.
DevAnswer DevAccount::diff(const std::string& body) {
  auto v = json::Parse(body);
  if (!v || !v->IsObject()) return envelope(400, "BAD_REQUEST", "body is not a JSON object");
  std::map<std::pair<std::string, std::string>, std::string> local;
  if (const auto* m = v->Find("manifest"); m && m->IsArray()) {
    for (const auto& e : m->items) {
      const auto* c = e.Find("category");
      const auto* k = e.Find("key");
      const auto* h = e.Find("hash");
      // One incomplete entry refuses the whole manifest; a missing or non-array manifest counts as
      // empty, so every account resource is reported as removed.
      if (!c || !k || !h) return envelope(400, "BAD_REQUEST", "manifest entry needs category, key and hash");
      local[{c->text, k->text}] = h->text;
    }
  }
  const auto& account = accountHashes();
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
  // The revision moves only after the answer was built, so the caller holds a baseVersion that its
  // next apply will find stale and answer with 412.
  if (moveAfterDiff_) {
    moveAfterDiff_ = false;
    ++revision_;  // another writer landed a change that does not touch these resources
  }
  return {200, *w.Finish(), {}};
}

// Each boundary is listed at most once, even if several of its rules contain the marker; an empty
// marker rejects nothing.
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

DevAnswer DevAccount::apply(const std::string& body, bool dryRun, domain::ResourceSet* candidate) {
  auto v = json::Parse(body);
  if (!v || !v->IsObject()) return envelope(400, "BAD_REQUEST", "body is not a JSON object");
  const auto* base = v->Find("baseVersion");
  // If the revision is 4, only baseVersion "rev-4" is accepted; a missing or different value is
  // answered with 412 before the body is read further.
  if (!base || base->text != version(revision_)) {
    return envelope(412, "BASE_VERSION_CONFLICT", "the account moved; re-diff and try again");
  }
  // All changes go to a copy, so a refused or dry-run request leaves set_ and the revision
  // untouched.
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
  // Removals run after the upserts, so a key both sent and removed ends up removed. Unknown
  // categories are ignored.
  ok = ok && each("removed", [&](const json::Value& item) {
    const auto* c = item.Find("category");
    const auto* k = item.Find("key");
    if (!c || !k) return false;
    if (c->text == "boundaries") next.Boundaries.erase(k->text);
    if (c->text == "taints") next.Taints.erase(k->text);
    if (c->text == "variables") next.Variables.erase(k->text);
    return true;
  });
  // One unreadable item refuses the whole request.
  if (!ok) return envelope(400, "BAD_REQUEST", "a resource could not be read");
  auto bad = rejected(next);
  // verify uses the candidate to see the set as it would be after the change.
  if (candidate) *candidate = next;
  // Validation reports one error finding per rejected boundary and answers 200, without changing
  // the revision.
  if (dryRun) {
    json::Writer w;
    w.BeginObject().Key("hashVersion").Int(1).Key("baseVersion").String(version(revision_));
    w.Key("findings").BeginArray();
    for (const auto& id : bad) {
      domain::Finding f{.Category = "compile", .Code = "RULE_REJECTED",
                        .Message = said("rule refused by the development service"), .Severity = "error",
                        .BoundaryID = id, .Enabled = true};
      domain::WriteJSON(w, f);
    }
    w.EndArray().EndObject();
    return {200, *w.Finish(), {}};
  }
  // Apply refuses the whole change set with 422, listing each rejected boundary under details.
  if (!bad.empty()) {
    std::string details = "[";
    for (std::size_t i = 0; i < bad.size(); ++i) {
      if (i) details += ',';
      details += "{\"category\":\"boundaries\",\"key\":" + json::QuoteString(bad[i]) +
                 ",\"message\":" + json::QuoteString(said("rule refused by the development service")) + "}";
    }
    details += "]";
    return envelope(422, "INVALID_SYNC_REQUEST", "the change set was refused", details);
  }
  set_ = std::move(next);
  // A successful apply advances the revision, from "rev-4" to "rev-5", and reports the new
  // version.
  ++revision_;
  json::Writer w;
  w.BeginObject().Key("hashVersion").Int(1).Key("baseVersion").String(version(revision_));
  w.Key("stateChanged").Bool(true).Key("applied").BeginArray().EndArray().EndObject();
  return {200, *w.Finish(), {}};
}

// A small evaluator: an action is denied when an enabled boundary's rule
// names the tool it calls (Action::"<tool>"); that rule is "<id>/rule-<n>".
DevAnswer DevAccount::evaluate(const std::string& body) {
  auto v = json::Parse(body);
  if (!v || !v->IsObject()) return envelope(400, "BAD_REQUEST", "body is not a JSON object");
  std::vector<entities::Boundary> boundaries;
  int taints = 0;
  if (const auto* bs = v->Find("boundaries"); bs && bs->IsArray()) {
    for (const auto& b : bs->items) {
      entities::Boundary bd;
      // Boundaries that do not decode are skipped and not counted. Taints are only counted.
      if (entities::DecodeJSON(body, b, bd, false)) boundaries.push_back(std::move(bd));
    }
  }
  if (const auto* ts = v->Find("taints"); ts && ts->IsArray()) taints = static_cast<int>(ts->items.size());
  json::Writer w;
  w.BeginObject().Key("hashVersion").Int(1).Key("boundaryCount").Int(static_cast<int>(boundaries.size()));
  w.Key("taintCount").Int(taints).Key("cases").BeginArray();
  int cases = 0, denied = 0;
  if (const auto* cs = v->Find("cases"); cs && cs->IsArray()) {
    for (const auto& c : cs->items) {
      std::string tool;
      if (const auto* sc = c.Find("scenario")) {
        if (const auto* res = sc->Find("resource")) {
          if (const auto* attrs = res->Find("attributes")) {
            if (const auto* t = attrs->Find("toolName"); t && t->IsString()) tool = t->text;
          }
        }
      }
      std::vector<domain::RuleRef> rules;
      for (const auto& b : boundaries) {
        // Disabled boundaries, and cases whose scenario names no tool, deny nothing.
        if (!b.Enabled || tool.empty()) continue;
        for (std::size_t i = 0; i < b.Rules.size(); ++i) {
          // With tool send_email, a rule at index 1 whose code contains Action::"send_email"
          // produces the rule ref "<id>/rule-1". Every matching rule is reported.
          if (b.Rules[i].Code.find("Action::\"" + tool + "\"") != std::string::npos) {
            rules.push_back(domain::RuleRef{.Kind = "boundary", .BoundaryID = b.ID, .ID = "rule-" + std::to_string(i)});
          }
        }
      }
      const bool allow = rules.empty();
      if (!allow) ++denied;
      // Cases are indexed in the order they were submitted, starting at 0.
      w.BeginObject().Key("index").Int(cases++).Key("outcome").String("evaluated").Key("allow").Bool(allow);
      w.Key("actions").BeginArray();
      domain::TestActionResult action{.Index = 0, .Allow = allow, .DeterminingRules = rules};
      // When an echo text is set, each action also carries one authorization error entry.
      if (!echo_.empty()) action.AuthorizationErrors.push_back(said("evaluated"));
      domain::WriteJSON(w, action);
      w.EndArray().EndObject();
    }
  }
  w.EndArray().Key("summary");
  // Each case has exactly one action, so the action counts equal the case counts.
  domain::WriteJSON(w, domain::TestSummary{.CaseCount = cases, .EvaluatedCaseCount = cases, .DeniedCaseCount = denied,
                                           .ActionCount = cases, .DeniedActionCount = denied});
  w.EndObject();
  return {200, *w.Finish(), {}};
}

// With runReads_ = 2, a run is queued before any read, running after the first, and succeeded from
// the second on.
std::string DevAccount::stateOf(const Run& r) const {
  if (r.reads == 0) return "queued";
  if (r.reads < runReads_) return "running";
  return "succeeded";
}

// Findings appear only once the run has succeeded. With a page size of 2 and 5 findings, page 1
// holds findings 2 and 3 and names "page-2" as the next page. Page 2 holds finding 4, and then the
// token is empty and truncated is false.
std::string DevAccount::runJSON(const Run& r, const std::string& state, int page) {
  json::Writer w;
  w.BeginObject().Key("verificationId").String(r.id).Key("state").String(state).Key("hashVersion").Int(1);
  w.Key("baseVersion").String(r.baseVersion).Key("findings").BeginArray();
  std::string next;
  if (state == "succeeded") {
    std::size_t from = static_cast<std::size_t>(page) * static_cast<std::size_t>(pageSize_);
    for (std::size_t i = from; i < r.findings.size() && i < from + static_cast<std::size_t>(pageSize_); ++i) {
      domain::WriteJSON(w, r.findings[i]);
    }
    if (from + static_cast<std::size_t>(pageSize_) < r.findings.size()) next = "page-" + std::to_string(page + 1);
  }
  w.EndArray().Key("nextPageToken").String(next).Key("truncated").Bool(!next.empty()).Key("error").Null();
  w.EndObject();
  return *w.Finish();
}

DevAnswer DevAccount::verify(const std::string& body, const std::string& key) {
  if (verificationUnavailable_) {
    return envelope(503, "VERIFICATION_UNAVAILABLE", "verification is not available for this account");
  }
  // The same key hands back the run it already started.
  if (auto it = runByKey_.find(key); !key.empty() && it != runByKey_.end()) {
    const Run& r = runs_.at(it->second);
    return {200, runJSON(r, stateOf(r), 0), {}};
  }
  domain::ResourceSet candidate;
  // The body goes through a dry-run apply, so a stale base version or an unreadable body is
  // answered as is and no run is created.
  DevAnswer checked = apply(body, true, &candidate);
  if (checked.status != 200) return checked;
  Run r;
  // Ids are numbered by how many runs exist: the first run is "ver-1".
  r.id = "ver-" + std::to_string(runs_.size() + 1);
  r.baseVersion = version(revision_);
  // The dry-run findings are decoded back into the run; a finding that fails to decode is still
  // added, as far as it was filled.
  auto v = json::Parse(checked.body);
  if (const auto* fs = v->Find("findings"); fs && fs->IsArray()) {
    for (const auto& f : fs->items) {
      domain::Finding finding;
      (void)domain::DecodeJSON(checked.body, f, finding);
      r.findings.push_back(finding);
    }
  }
  // Disabled boundaries are reported as notices, so that a clean set still has something to show.
  for (const auto& [id, b] : candidate.Boundaries) {
    if (!b.Enabled) {
      r.findings.push_back(domain::Finding{.Category = "coverage", .Code = "DISABLED_BOUNDARY",
                                           .Message = said("boundary is disabled"), .Severity = "notice",
                                           .BoundaryID = id});
    }
  }
  runs_[r.id] = r;
  if (!key.empty()) runByKey_[key] = r.id;
  // A new run always starts out queued.
  return {200, runJSON(r, "queued", 0), {}};
}

DevAnswer DevAccount::readRun(const std::string& id, const std::string& pageToken) {
  auto it = runs_.find(id);
  if (it == runs_.end()) return envelope(404, "VERIFICATION_NOT_FOUND", "no verification with this id");
  Run& r = it->second;
  int page = 0;
  // Paged reads do not advance the run's read count; only the first-page read moves its state.
  if (!pageToken.empty()) {
    if (!pageToken.starts_with("page-")) return envelope(400, "BAD_REQUEST", "bad page token");
    page = std::stoi(pageToken.substr(5));
    return {200, runJSON(r, stateOf(r), page), {}};
  }
  // Reads stop counting at runReads_, after which the run stays succeeded.
  if (r.reads < runReads_) ++r.reads;
  return {200, runJSON(r, stateOf(r), 0), {}};
}

}  // namespace ostrel::testing
