// The boundary test runner: finds and parses the YAML test suites of the
// working directory, builds every case from its exported step fixture, checks
// the cases' references against the local resources, and only then sends them,
// packed into size-limited requests, to the account's evaluator. The outcome
// is a report of passed and failed cases; a failed case is not an error.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/domain.h"
#include "internal/errors/errors.h"
#include "internal/platform/context/context.h"
#include "internal/platform/json/json.h"
#include "internal/platform/log/log.h"

namespace ostrel::tester {

using errors::Result;
using errors::Status;
using platform::context::Context;
namespace json = platform::json;

// Every failure about suites, fixtures, paths and sizes wraps exactly one of these.
extern const errors::Error ErrNoSuites;        // "tester: no test suites found"
extern const errors::Error ErrInvalidSuite;    // "tester: invalid test suite"
extern const errors::Error ErrUnsafePath;      // "tester: unsafe suite path"
extern const errors::Error ErrInvalidFixture;  // "tester: invalid step fixture"
extern const errors::Error ErrSuiteTooLarge;   // "tester: suite too large"
extern const errors::Error ErrPackTooLarge;    // "tester: boundary pack too large"

// A rule named by a case: "<ownerId>/<ruleId>".
struct RuleRef {
  std::string Owner;
  std::string RuleID;
  std::string String() const { return Owner + "/" + RuleID; }
  bool operator==(const RuleRef&) const = default;
};

// Each list is absent when the suite does not check it.
struct RuleExpect {
  std::optional<std::vector<RuleRef>> FiringBoundaries;
  std::optional<std::vector<RuleRef>> NotFiringBoundaries;
  std::optional<std::vector<RuleRef>> FiringTaints;
  std::optional<std::vector<RuleRef>> NotFiringTaints;
};

struct Expect {
  bool Allow = false;
  RuleExpect Rules;
};

struct Case {
  std::string Name;
  std::string Step;  // as written: the case's own, else the suite's default
  // Overrides keyed by dotted path; std::map keeps them in byte-wise order.
  std::optional<std::map<std::string, json::Value>> Set;
  // Absent: start from the taint state the fixture recorded.
  std::optional<std::vector<std::string>> Taints;
  tester::Expect Expect;
};

struct Suite {
  std::string Name;
  std::string Path;  // relative to the working directory, for display
  std::string Dir;   // absolute directory of the suite file
  std::vector<Case> Cases;
};

// The suites under <root>/tests, or under the given paths (relative to root),
// in discovery order; the first error ends the load.
Result<std::vector<Suite>> LoadSuites(std::string_view root, const std::vector<std::string>& paths);

// ---- the report ----

struct Failure {
  std::string Message;
};

struct CaseReport {
  std::string Name;
  std::string Outcome;        // the evaluator's: "evaluated" or "invalid"
  std::optional<bool> Allow;  // the evaluator's decision, when it gave one
  std::vector<Failure> Failures;
  bool Passed() const { return Failures.empty(); }
};

struct SuiteReport {
  std::string Name;
  std::string Path;
  std::vector<CaseReport> Cases;
};

struct Summary {
  int Suites = 0;
  int Cases = 0;
  int Passed = 0;
  int Failed = 0;
  int Requests = 0;  // a first attempt refused as too large included
  bool OK() const { return Failed == 0; }
};

struct Report {
  std::vector<SuiteReport> Suites;
  std::vector<std::string> Warnings;
  tester::Summary Summary;
};

// ---- what the runner needs from outside ----

class Store {
 public:
  virtual ~Store() = default;
  virtual Result<domain::ResourceSet> Load(const Context& ctx) = 0;
};

class Evaluator {
 public:
  virtual ~Evaluator() = default;
  // One result per submitted case, in submission order.
  virtual Result<domain::BoundaryTestResult> TestBoundaries(const Context& ctx, const domain::BoundaryTest& test) = 0;
};

// The request byte budget: every request stays below it, whatever the settings.
inline constexpr std::int64_t kRequestBudget = 5'242'880;

class Tester {
 public:
  // Suites, local checks and every fixture are dealt with before anything is
  // sent; an error ends the run without a report.
  Result<Report> Run(const Context& ctx, const std::vector<std::string>& paths);

 private:
  friend std::unique_ptr<Tester> New(Store* store, Evaluator* eval, std::string root,
                                     std::shared_ptr<platform::log::Logger> log);
  Tester() = default;

  struct evaluation {
    std::vector<domain::TestCaseResult> results;
    int requests = 0;
  };
  // Case i with its scenario, built when its request is sent.
  using caseBuilder = std::function<Result<domain::TestCase>(std::size_t)>;
  // cases[i]: the name of case i; sizes[i]: its allowance.
  Result<evaluation> evaluate(const Context& ctx, const domain::ResourceSet& set,
                              const std::vector<domain::TestCase>& cases, const std::vector<std::int64_t>& sizes,
                              const caseBuilder& build);
  struct chunkRun {
    std::vector<domain::TestCaseResult> results;
    int sent = 0;
    errors::Error err;
  };
  chunkRun runChunks(const Context& ctx, const domain::ResourceSet& set,
                     const std::vector<std::vector<std::size_t>>& chunks, const caseBuilder& build);

  Store* store_ = nullptr;
  Evaluator* eval_ = nullptr;
  std::string root_;
  std::shared_ptr<platform::log::Logger> log_;
  std::int64_t budget_ = kRequestBudget;
};

// The runner of one run over the store, the evaluator, the working directory
// (as configured) and the logger; a null logger discards.
std::unique_ptr<Tester> New(Store* store, Evaluator* eval, std::string root,
                            std::shared_ptr<platform::log::Logger> log);

}  // namespace ostrel::tester
