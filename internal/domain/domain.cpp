/*
 * Builds content-hash manifests from a resource set, counts findings and manifest entries for
 * result records, maps verification states to and from their wire text, and writes and reads the
 * JSON form of findings, rule references and boundary-test results. A manifest hashes each
 * resource unless a known hash is supplied, skips reserved taints, and ends up sorted by category
 * then key. Writers leave out most optional strings when they are empty. Readers chain
 * json::ObjectReader calls that end in Finish(strict), and list members decode each item through
 * the DecodeJSON overload for its type by way of records. SkillPathKey reduces the spellings of a
 * skill file path to one key.
 */
#include "internal/domain/domain.h"

#include <algorithm>

#include "internal/platform/text/text.h"

namespace ostrel::domain {

using entities::kBoundaries;
using entities::kTaints;
using entities::kVariables;

// Reserves the exact length so the joined string needs one allocation; ("a", "b") gives "a/b".
std::string Qualify(std::string_view category, std::string_view key) {
  std::string s;
  s.reserve(category.size() + 1 + key.size());
  s.append(category).append("/").append(key);
  return s;
}

// An ASCII case-insensitive prefix test, so "system.x" and "SYSTEM." count as reserved. "SYSTEM"
// does not, because the size check fails before any comparison.
bool IsReservedTaintID(std::string_view id) {
  static constexpr std::string_view kPrefix = "SYSTEM.";
  return id.size() >= kPrefix.size() && platform::text::EqualFoldASCII(id.substr(0, kPrefix.size()), kPrefix);
}

// Only taints can be reserved: a boundary or variable keyed "SYSTEM.x" is not.
bool Ref::IsReservedTaint() const { return Category == kTaints && IsReservedTaintID(Key); }

std::string Ref::String() const { return Qualify(Category, Key); }

// A null KnownHash makes the lambda below skip the lookup, so every resource is hashed.
Result<Manifest> BuildManifest(const ResourceSet& set) { return BuildManifest(set, nullptr); }

Result<Manifest> BuildManifest(const ResourceSet& set, const KnownHash& known) {
  Manifest m;
  m.Entries.reserve(set.Boundaries.size() + set.Taints.size() + set.Variables.size());
  // When known returns a hash, it is used as given and no hashing is done. Otherwise the entity is
  // hashed, and a failure is wrapped with its qualified name. OSTREL_TRY returns on the first
  // failure, so no partial manifest escapes.
  auto add = [&](std::string_view category, const std::string& key, const auto& entity) -> Status {
    if (const std::string* h = known ? known(category, key) : nullptr) {
      m.Entries.push_back({std::string(category), key, *h});
      return {};
    }
    auto hash = entities::Hash(entity);
    if (!hash) return errors::Fail(errors::Errorf("hash %s: %w", Qualify(category, key), hash.error()));
    m.Entries.push_back({std::string(category), key, std::move(*hash)});
    return {};
  };
  for (const auto& [key, b] : set.Boundaries) {
    OSTREL_TRY(add(kBoundaries, key, b));
  }
  for (const auto& [key, t] : set.Taints) {
    // Reserved taints are skipped before both the lookup and the hashing. They never reach the
    // manifest, and their content can never fail the build.
    if (IsReservedTaintID(key)) continue;
    OSTREL_TRY(add(kTaints, key, t));
  }
  for (const auto& [key, v] : set.Variables) {
    OSTREL_TRY(add(kVariables, key, v));
  }
  // The maps are already in key order and the categories are appended in
  // byte-wise order; sorting keeps that guarantee independent of the containers.
  if (!std::is_sorted(m.Entries.begin(), m.Entries.end(), [](const ManifestEntry& a, const ManifestEntry& b) {
        return std::tie(a.Category, a.Key) < std::tie(b.Category, b.Key);
      })) {
    std::sort(m.Entries.begin(), m.Entries.end(), [](const ManifestEntry& a, const ManifestEntry& b) {
      return std::tie(a.Category, a.Key) < std::tie(b.Category, b.Key);
    });
  }
  m.HashVersion = entities::kHashVersion;
  return m;
}

// Passes no KnownHash, so every resource is hashed afresh on each call.
Result<Manifest> ResourceSet::Manifest() const { return BuildManifest(*this); }

// Entries are written in vector order, so a manifest from BuildManifest comes out sorted by
// category then key.
void WriteJSON(json::Writer& w, const Manifest& m) {
  w.BeginObject();
  w.Key("hashVersion").Int(m.HashVersion);
  w.Key("manifest").BeginArray();
  for (const auto& e : m.Entries) {
    w.BeginObject().Key("category").String(e.Category).Key("key").String(e.Key).Key("hash").String(e.Hash).EndObject();
  }
  w.EndArray();
  w.EndObject();
}

// Any severity other than exactly "notice" or "warning" blocks, including "error", an empty string
// or a differently cased "Warning". An empty list never blocks.
bool blocking(const std::vector<Finding>& findings) {
  return std::any_of(findings.begin(), findings.end(),
                     [](const Finding& f) { return f.Severity != "notice" && f.Severity != "warning"; });
}

// Severities are counted verbatim as keys, so "warning" and "Warning" get separate counts.
std::map<std::string, int> countBySeverity(const std::vector<Finding>& findings) {
  std::map<std::string, int> m;
  for (const auto& f : findings) ++m[f.Severity];
  return m;
}

// Entries whose category is none of the three known ones are counted nowhere.
CategoryCounts countByCategory(const Manifest& m) {
  CategoryCounts c;
  for (const auto& e : m.Entries) {
    if (e.Category == kBoundaries) {
      ++c.Boundaries;
    } else if (e.Category == kTaints) {
      ++c.Taints;
    } else if (e.Category == kVariables) {
      ++c.Variables;
    }
  }
  return c;
}

ValidateResult NewValidateResult(const VerifyResult& r, const Manifest& m) {
  auto c = countByCategory(m);
  ValidateResult out;
  out.VerifyResult = r;
  out.Boundaries = c.Boundaries;
  out.Taints = c.Taints;
  out.Variables = c.Variables;
  return out;
}

namespace {
// One table serves both directions, so StateText and ParseVerificationState stay inverse for every
// listed state.
constexpr std::pair<VerificationState, std::string_view> kStateTexts[] = {
    {VerificationState::Queued, "queued"},       {VerificationState::Running, "running"},
    {VerificationState::Succeeded, "succeeded"}, {VerificationState::Failed, "failed"},
    {VerificationState::NothingToCheck, "nothingToCheck"},
};
}  // namespace

// A value missing from the table yields an empty view rather than a failure.
std::string_view StateText(VerificationState s) {
  for (const auto& [state, text] : kStateTexts) {
    if (state == s) return text;
  }
  return {};
}

// The match is exact and case-sensitive, so "Queued" or "nothing_to_check" give none.
std::optional<VerificationState> ParseVerificationState(std::string_view s) {
  for (const auto& [state, text] : kStateTexts) {
    if (text == s) return state;
  }
  return std::nullopt;
}

// Sets Checked to true. Attached, Elapsed and FindingsUnread keep their defaults for the caller to
// fill in.
HealthResult NewHealthResult(const Verification& v, const Manifest& m) {
  auto c = countByCategory(m);
  HealthResult h;
  h.Verification = v;
  h.Checked = true;
  h.Boundaries = c.Boundaries;
  h.Taints = c.Taints;
  h.Variables = c.Variables;
  return h;
}

namespace {
// An empty value leaves the key out entirely rather than writing "".
void optString(json::Writer& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.Key(key).String(v);
}
// The key is always written, and an empty list comes out as [].
void stringList(json::Writer& w, std::string_view key, const std::vector<std::string>& list) {
  w.Key(key).BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}
// Decodes each item of a list member as a record of its own.
auto records(std::string_view src, bool strict) {
  // Passes strict down, so nested records are held to the same strictness as the record that
  // contains them.
  return [src, strict](const json::Value& item, auto& out) { return DecodeJSON(src, item, out, strict); };
}
}  // namespace

// "enabled" is always written, even when false. "conflictsWith" is left out when empty, and
// "winsAtRuntime" appears only when true.
void WriteJSON(json::Writer& w, const Finding& f) {
  w.BeginObject();
  w.Key("category").String(f.Category);
  w.Key("code").String(f.Code);
  w.Key("message").String(f.Message);
  w.Key("severity").String(f.Severity);
  optString(w, "boundaryId", f.BoundaryID);
  optString(w, "boundaryName", f.BoundaryName);
  optString(w, "ruleId", f.RuleID);
  optString(w, "mode", f.Mode);
  w.Key("enabled").Bool(f.Enabled);
  if (!f.ConflictsWith.empty()) {
    w.Key("conflictsWith").BeginArray();
    for (const auto& c : f.ConflictsWith) {
      w.BeginObject();
      w.Key("boundaryId").String(c.BoundaryID);
      optString(w, "boundaryName", c.BoundaryName);
      optString(w, "ruleId", c.RuleID);
      if (c.WinsAtRuntime) w.Key("winsAtRuntime").Bool(true);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

Status DecodeJSON(std::string_view src, const json::Value& v, ConflictRef& out, bool strict) {
  json::ObjectReader r(src, v);
  r.String("boundaryId", out.BoundaryID)
      .String("boundaryName", out.BoundaryName)
      .String("ruleId", out.RuleID)
      .Bool("winsAtRuntime", out.WinsAtRuntime);
  return r.Finish(strict);
}

Status DecodeJSON(std::string_view src, const json::Value& v, Finding& out, bool strict) {
  json::ObjectReader r(src, v);
  r.String("category", out.Category)
      .String("code", out.Code)
      .String("message", out.Message)
      .String("severity", out.Severity)
      .String("boundaryId", out.BoundaryID)
      .String("boundaryName", out.BoundaryName)
      .String("ruleId", out.RuleID)
      .String("mode", out.Mode)
      .Bool("enabled", out.Enabled)
      .List("conflictsWith", out.ConflictsWith, records(src, strict));
  return r.Finish(strict);
}

void WriteJSON(json::Writer& w, const VerificationError& e) {
  w.BeginObject().Key("code").String(e.Code).Key("message").String(e.Message).EndObject();
}

// "kind" and "id" are always written. The other strings appear only when non-empty, and "labels"
// only when the list has items.
void WriteJSON(json::Writer& w, const RuleRef& r) {
  w.BeginObject();
  w.Key("kind").String(r.Kind);
  optString(w, "boundaryId", r.BoundaryID);
  optString(w, "taintId", r.TaintID);
  w.Key("id").String(r.ID);
  optString(w, "description", r.Description);
  optString(w, "severity", r.Severity);
  optString(w, "enforcement", r.Enforcement);
  if (!r.Labels.empty()) stringList(w, "labels", r.Labels);
  w.EndObject();
}

Status DecodeJSON(std::string_view src, const json::Value& v, RuleRef& out, bool strict) {
  json::ObjectReader r(src, v);
  r.String("kind", out.Kind)
      .String("boundaryId", out.BoundaryID)
      .String("taintId", out.TaintID)
      .String("id", out.ID)
      .String("description", out.Description)
      .String("severity", out.Severity)
      .String("enforcement", out.Enforcement)
      .StringList("labels", out.Labels);
  return r.Finish(strict);
}

void WriteJSON(json::Writer& w, const TestCase& c) {
  w.BeginObject();
  optString(w, "name", c.Name);
  // The scenario is written as raw JSON without re-encoding, so it must already be a well-formed
  // value.
  w.Key("scenario").RawValue(std::string_view(c.Scenario));
  w.EndObject();
}

void WriteJSON(json::Writer& w, const ScenarioFieldError& e) {
  w.BeginObject().Key("path").String(e.Path).Key("code").String(e.Code).Key("message").String(e.Message).EndObject();
}

Status DecodeJSON(std::string_view src, const json::Value& v, ScenarioFieldError& out, bool strict) {
  json::ObjectReader r(src, v);
  r.String("path", out.Path).String("code", out.Code).String("message", out.Message);
  return r.Finish(strict);
}

// Unlike RuleRef's labels, every list here is written even when empty.
void WriteJSON(json::Writer& w, const TestActionResult& a) {
  w.BeginObject();
  w.Key("index").Int(a.Index);
  w.Key("allow").Bool(a.Allow);
  w.Key("determiningRules").BeginArray();
  for (const auto& r : a.DeterminingRules) WriteJSON(w, r);
  w.EndArray();
  w.Key("firingTaintRules").BeginArray();
  for (const auto& r : a.FiringTaintRules) WriteJSON(w, r);
  w.EndArray();
  stringList(w, "taintsBefore", a.TaintsBefore);
  stringList(w, "taintsFromAction", a.TaintsFromAction);
  stringList(w, "taintsAll", a.TaintsAll);
  stringList(w, "taintEvaluationErrors", a.TaintEvaluationErrors);
  stringList(w, "authorizationErrors", a.AuthorizationErrors);
  w.EndObject();
}

Status DecodeJSON(std::string_view src, const json::Value& v, TestActionResult& out, bool strict) {
  json::ObjectReader r(src, v);
  r.Int("index", out.Index)
      .Bool("allow", out.Allow)
      .List("determiningRules", out.DeterminingRules, records(src, strict))
      .List("firingTaintRules", out.FiringTaintRules, records(src, strict))
      .StringList("taintsBefore", out.TaintsBefore)
      .StringList("taintsFromAction", out.TaintsFromAction)
      .StringList("taintsAll", out.TaintsAll)
      .StringList("taintEvaluationErrors", out.TaintEvaluationErrors)
      .StringList("authorizationErrors", out.AuthorizationErrors);
  return r.Finish(strict);
}

void WriteJSON(json::Writer& w, const TestCaseResult& c) {
  w.BeginObject();
  w.Key("index").Int(c.Index);
  optString(w, "name", c.Name);
  w.Key("outcome").String(c.Outcome);
  // "allow" is written only when the optional holds a value. An unset one is absent rather than
  // false, and OptBool at decode time reads that absence back as unset.
  if (c.Allow) w.Key("allow").Bool(*c.Allow);
  w.Key("actions").BeginArray();
  for (const auto& a : c.Actions) WriteJSON(w, a);
  w.EndArray();
  // "fieldErrors" is left out when empty, while "actions" is always written.
  if (!c.FieldErrors.empty()) {
    w.Key("fieldErrors").BeginArray();
    for (const auto& e : c.FieldErrors) WriteJSON(w, e);
    w.EndArray();
  }
  w.EndObject();
}

Status DecodeJSON(std::string_view src, const json::Value& v, TestCaseResult& out, bool strict) {
  json::ObjectReader r(src, v);
  r.Int("index", out.Index)
      .String("name", out.Name)
      .String("outcome", out.Outcome)
      .OptBool("allow", out.Allow)
      .List("actions", out.Actions, records(src, strict))
      .List("fieldErrors", out.FieldErrors, records(src, strict));
  return r.Finish(strict);
}

void WriteJSON(json::Writer& w, const TestSummary& s) {
  w.BeginObject();
  w.Key("caseCount").Int(s.CaseCount);
  w.Key("evaluatedCaseCount").Int(s.EvaluatedCaseCount);
  w.Key("invalidCaseCount").Int(s.InvalidCaseCount);
  w.Key("deniedCaseCount").Int(s.DeniedCaseCount);
  w.Key("actionCount").Int(s.ActionCount);
  w.Key("deniedActionCount").Int(s.DeniedActionCount);
  w.Key("firingRuleCount").Int(s.FiringRuleCount);
  w.Key("uniqueFiringRuleCount").Int(s.UniqueFiringRuleCount);
  w.EndObject();
}

Status DecodeJSON(std::string_view src, const json::Value& v, TestSummary& out, bool strict) {
  json::ObjectReader r(src, v);
  r.Int("caseCount", out.CaseCount)
      .Int("evaluatedCaseCount", out.EvaluatedCaseCount)
      .Int("invalidCaseCount", out.InvalidCaseCount)
      .Int("deniedCaseCount", out.DeniedCaseCount)
      .Int("actionCount", out.ActionCount)
      .Int("deniedActionCount", out.DeniedActionCount)
      .Int("firingRuleCount", out.FiringRuleCount)
      .Int("uniqueFiringRuleCount", out.UniqueFiringRuleCount);
  return r.Finish(strict);
}

// The summary is a single nested object rather than a list, so it is decoded through Custom with
// the same src and strict.
Status DecodeJSON(std::string_view src, const json::Value& v, BoundaryTestResult& out, bool strict) {
  json::ObjectReader r(src, v);
  r.Int("hashVersion", out.HashVersion)
      .Int("boundaryCount", out.BoundaryCount)
      .Int("taintCount", out.TaintCount)
      .List("cases", out.Cases, records(src, strict))
      .Custom("summary", [&](const json::Value& s) { return DecodeJSON(src, s, out.Summary, strict); });
  return r.Finish(strict);
}

// Trace for "a//./b/": segments "a", "", ".", "b" and "" give "a", then skip, skip, "a/b", skip.
// For "/x/../y" the leading "/" is kept and ".." is appended like any segment, giving "/x/../y".
std::string SkillPathKey(std::string_view path) {
  std::string out;
  // After this leading "/", the first segment is appended without another slash because out
  // already ends in "/".
  if (!path.empty() && path.front() == '/') out = "/";
  std::size_t at = 0;
  // The <= bound makes the loop run once more past the last "/", so a final segment with no
  // trailing slash is still processed; "" runs once with an empty segment.
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(at, end - at);
    if (!segment.empty() && segment != ".") {
      if (!out.empty() && out.back() != '/') out += '/';
      out.append(segment);
    }
    at = end + 1;
  }
  // Returns "." for inputs such as "./." whose segments were all dropped. "/" alone returns "/",
  // since out is not empty.
  if (out.empty() && !path.empty()) return ".";
  return out;
}

}  // namespace ostrel::domain
