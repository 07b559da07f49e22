// The records the engine, the store, the service client, the test runner and
// the renderers pass to each other. Plain values with small pure methods.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "entities/entities.h"
#include "internal/errors/errors.h"
#include "internal/platform/json/json.h"

namespace ostrel::domain {

using errors::Result;
using errors::Status;
namespace json = platform::json;

struct ManifestEntry {
  entities::Category Category;
  std::string Key;
  std::string Hash;
  bool operator==(const ManifestEntry&) const = default;
};

struct Manifest {
  int HashVersion = entities::kHashVersion;
  std::vector<ManifestEntry> Entries;
  bool operator==(const Manifest&) const = default;
};

// Every resource of a working tree or of an account, keyed by identity (id,
// or name for variables). std::map keeps keys in byte-wise order.
struct ResourceSet {
  std::map<std::string, entities::Boundary> Boundaries;
  std::map<std::string, entities::Taint> Taints;
  std::map<std::string, entities::Variable> Variables;

  // The content hashes of the set (see BuildManifest).
  Result<domain::Manifest> Manifest() const;
  bool operator==(const ResourceSet&) const = default;
};

struct Ref {
  entities::Category Category;
  std::string Key;
  bool IsReservedTaint() const;
  std::string String() const;  // category "/" key
  auto operator<=>(const Ref&) const = default;
};

std::string Qualify(std::string_view category, std::string_view key);
bool IsReservedTaintID(std::string_view id);

// The content hashes of a set: one entry per resource except reserved taints,
// sorted by category then key. Fails with "hash %s: %w".
Result<Manifest> BuildManifest(const ResourceSet& set);

// A resource's hash where it is already known (taken of that very content,
// by entities::Hash), else null.
using KnownHash = std::function<const std::string*(std::string_view category, const std::string& key)>;
// As above, taking each hash that known gives instead of hashing again.
Result<Manifest> BuildManifest(const ResourceSet& set, const KnownHash& known);

// A set together with its manifest, or the reason it has none: a reader that
// hashes each resource as it reads it hands both over at once.
struct HashedSet {
  ResourceSet Set;
  Result<domain::Manifest> Hashes;
};

// JSON form {"hashVersion":1,"manifest":[{"category":..,"key":..,"hash":..}]}.
void WriteJSON(json::Writer& w, const Manifest& m);

struct DiffResult {
  std::vector<Ref> Added;
  std::vector<Ref> Removed;
  std::vector<Ref> Changed;
  std::string BaseVersion;
  ResourceSet Remote;
  bool Empty() const { return Added.empty() && Removed.empty() && Changed.empty(); }
};

struct BatchApply {
  ResourceSet Upserts;
  std::vector<Ref> Removes;
  domain::Manifest Manifest;
};

struct ConflictRef {
  std::string BoundaryID;
  std::string BoundaryName;
  std::string RuleID;
  bool WinsAtRuntime = false;
  bool operator==(const ConflictRef&) const = default;
};

struct Finding {
  std::string Category;
  std::string Code;
  std::string Message;
  std::string Severity;
  std::string BoundaryID;
  std::string BoundaryName;
  std::string RuleID;
  std::string Mode;
  bool Enabled = false;
  std::vector<ConflictRef> ConflictsWith;
  bool operator==(const Finding&) const = default;
};

void WriteJSON(json::Writer& w, const Finding& f);
Status DecodeJSON(std::string_view src, const json::Value& v, ConflictRef& out, bool strict = false);
Status DecodeJSON(std::string_view src, const json::Value& v, Finding& out, bool strict = false);

bool blocking(const std::vector<Finding>& findings);
std::map<std::string, int> countBySeverity(const std::vector<Finding>& findings);
struct CategoryCounts {
  int Boundaries = 0, Taints = 0, Variables = 0;
};
CategoryCounts countByCategory(const Manifest& m);

struct VerifyResult {
  std::string Mode;
  std::string BaseVersion;
  std::vector<Finding> Findings;
  bool Blocking() const { return blocking(Findings); }
  std::map<std::string, int> CountBySeverity() const { return countBySeverity(Findings); }
};

struct ValidateResult {
  struct VerifyResult VerifyResult;
  int Boundaries = 0;
  int Taints = 0;
  int Variables = 0;
};

ValidateResult NewValidateResult(const VerifyResult& r, const Manifest& m);

struct VerificationError {
  std::string Code;
  std::string Message;
  bool operator==(const VerificationError&) const = default;
};

void WriteJSON(json::Writer& w, const VerificationError& e);

// A run's state: queued, running, succeeded or failed as the service reports
// it; nothing to check when the engine found nothing to verify and asked nothing.
enum class VerificationState { Queued, Running, Succeeded, Failed, NothingToCheck };

// "queued", "running", "succeeded", "failed", "nothingToCheck".
std::string_view StateText(VerificationState s);
// The state whose text is exactly s, or none.
std::optional<VerificationState> ParseVerificationState(std::string_view s);

struct Verification {
  std::string ID;
  VerificationState State = VerificationState::Queued;
  int HashVersion = 0;
  std::string BaseVersion;
  std::vector<Finding> Findings;
  std::string NextPageToken;
  bool Truncated = false;
  std::optional<VerificationError> Error;

  bool Terminal() const { return State == VerificationState::Succeeded || State == VerificationState::Failed; }
};

struct HealthResult {
  struct Verification Verification;
  bool Checked = false;
  int Boundaries = 0;
  int Taints = 0;
  int Variables = 0;
  bool Attached = false;
  std::chrono::nanoseconds Elapsed{0};
  // The run ended, but reading its findings failed: what it holds is what was
  // known before that read, never a verdict.
  bool FindingsUnread = false;

  bool Conclusive() const { return Verification.State == VerificationState::Succeeded && !Verification.Truncated; }
  bool Blocking() const { return blocking(Verification.Findings); }
  std::map<std::string, int> CountBySeverity() const { return countBySeverity(Verification.Findings); }
};

HealthResult NewHealthResult(const Verification& v, const Manifest& m);

struct RuleRef {
  std::string Kind;  // "boundary" or "taint"
  std::string BoundaryID;
  std::string TaintID;
  std::string ID;
  std::string Description;
  std::string Severity;
  std::string Enforcement;
  std::vector<std::string> Labels;

  std::string Owner() const { return Kind == "taint" ? TaintID : BoundaryID; }
  std::string String() const { return Owner() + "/" + ID; }
  bool operator==(const RuleRef&) const = default;
};

void WriteJSON(json::Writer& w, const RuleRef& r);
Status DecodeJSON(std::string_view src, const json::Value& v, RuleRef& out, bool strict = false);

struct TestCase {
  std::string Name;
  json::Raw Scenario;  // a raw JSON object, as built
};

void WriteJSON(json::Writer& w, const TestCase& c);

struct BoundaryTest {
  ResourceSet Resources;
  std::vector<TestCase> Cases;
};

struct ScenarioFieldError {
  std::string Path;
  std::string Code;
  std::string Message;
  bool operator==(const ScenarioFieldError&) const = default;
};

struct TestActionResult {
  int Index = 0;
  bool Allow = false;
  std::vector<RuleRef> DeterminingRules;
  std::vector<RuleRef> FiringTaintRules;
  std::vector<std::string> TaintsBefore;
  std::vector<std::string> TaintsFromAction;
  std::vector<std::string> TaintsAll;
  std::vector<std::string> TaintEvaluationErrors;
  std::vector<std::string> AuthorizationErrors;
};

struct TestCaseResult {
  int Index = 0;
  std::string Name;
  std::string Outcome;  // "evaluated" or "invalid"
  std::optional<bool> Allow;
  std::vector<TestActionResult> Actions;
  std::vector<ScenarioFieldError> FieldErrors;
};

struct TestSummary {
  int CaseCount = 0;
  int EvaluatedCaseCount = 0;
  int InvalidCaseCount = 0;
  int DeniedCaseCount = 0;
  int ActionCount = 0;
  int DeniedActionCount = 0;
  int FiringRuleCount = 0;
  int UniqueFiringRuleCount = 0;
};

struct BoundaryTestResult {
  int HashVersion = 0;
  int BoundaryCount = 0;
  int TaintCount = 0;
  std::vector<TestCaseResult> Cases;
  TestSummary Summary;
};

void WriteJSON(json::Writer& w, const ScenarioFieldError& e);
void WriteJSON(json::Writer& w, const TestActionResult& a);
void WriteJSON(json::Writer& w, const TestCaseResult& c);
void WriteJSON(json::Writer& w, const TestSummary& s);
Status DecodeJSON(std::string_view src, const json::Value& v, ScenarioFieldError& out, bool strict = false);
Status DecodeJSON(std::string_view src, const json::Value& v, TestActionResult& out, bool strict = false);
Status DecodeJSON(std::string_view src, const json::Value& v, TestCaseResult& out, bool strict = false);
Status DecodeJSON(std::string_view src, const json::Value& v, TestSummary& out, bool strict = false);
Status DecodeJSON(std::string_view src, const json::Value& v, BoundaryTestResult& out, bool strict = false);

struct Schema {
  std::string Format;  // "cedar" or "json"
  std::string Cedar;
  json::Raw JSON;
};

struct Skill {
  std::string Version;
  std::map<std::string, std::string> Files;  // one entry per file, under the spelling served last
};

// The one name that every spelling of a skill file's path shares: repeated
// "/" collapsed, "." segments and a trailing "/" dropped ("a//./b/" ->
// "a/b"). ".." segments and a leading "/" stay, so that a path the installer
// refuses is refused under every spelling; "" stays "", and a path of dots
// and slashes alone becomes ".".
std::string SkillPathKey(std::string_view path);

}  // namespace ostrel::domain
