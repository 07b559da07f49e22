// The runner's internal steps, shared by its source files and its tests.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/tester/tester.h"

namespace ostrel::tester {

// ---- paths ----

// p with every symbolic link resolved, absolute.
Result<std::string> realPath(const std::string& p);
// Whether path lies within root (the root itself included), lexically; both absolute.
bool within(std::string_view root, std::string_view path);
// The lexical path of target relative to base (both absolute and clean).
std::string relPath(std::string_view base, std::string_view target);

// ---- suites ----

bool isSuiteFile(std::string_view path);
Status requireWithinRoot(std::string_view root, std::string_view candidate, std::string_view shown);
Result<std::vector<std::string>> walkSuites(const std::string& dir, bool tolerateMissing);
Result<std::vector<std::string>> discover(const std::string& absRoot, const std::vector<std::string>& paths);
Result<Suite> parseSuite(const std::string& absRoot, const std::string& file);
std::string displayPath(const std::string& absRoot, const std::string& file);
Result<std::vector<RuleRef>> parseRuleRefs(const std::vector<std::string>& refs, std::string_view where,
                                           std::string_view key);
Status checkSetPaths(const std::map<std::string, json::Value>& set, std::string_view where);

// ---- fixtures ----

// Reads fixtures for one run. Each file is read once, however many cases
// name it, and every case patches its own copy of the object so that one
// case's patches never reach another. A file larger than the budget could
// never be sent: it is refused from its size, neither read nor decoded.
class fixtures {
 public:
  explicit fixtures(std::string root, std::int64_t budget = kRequestBudget)
      : root_(std::move(root)), budget_(budget) {}

  struct built {
    domain::TestCase wire;  // without a scenario when the fixture went unread
    std::vector<std::string> warnings;
    // The size of a fixture over the budget, which was not read; 0 otherwise.
    std::int64_t unreadBytes = 0;
  };
  Result<built> buildCase(const Suite& suite, const Case& c);

  // One fixture file: its bytes, or its size when it was over the budget.
  struct file {
    std::string bytes;
    std::int64_t unreadBytes = 0;
  };
  // Resolved path to the file; exposed so tests can see what was read.
  const std::map<std::string, file>& cache() const { return cache_; }
  int reads() const { return reads_; }
  int decodes() const { return decodes_; }

  Result<std::string> resolve(const Suite& suite, const std::string& step, std::string_view where) const;
  // The resolved path, its file in the cache.
  Result<std::string> load(const Suite& suite, const std::string& step, std::string_view where);

 private:
  std::string root_;
  std::int64_t budget_;
  std::map<std::string, file> cache_;
  int reads_ = 0;
  // The fixture decoded last and its object. Cases that share a fixture
  // follow one another as a rule (a suite's default step), so each such run
  // of cases decodes it once, while only one decoded object is held.
  std::string decodedPath_;
  json::Value decoded_;
  int decodes_ = 0;
};

Result<json::Value> decodeScenario(std::string_view data, std::string_view where);
Result<std::vector<std::string>> applySet(json::Value& scenario, const std::map<std::string, json::Value>& set,
                                          std::string_view where);
Status applyTaints(json::Value& scenario, const std::optional<std::vector<std::string>>& declared,
                   std::string_view where);
std::vector<std::string> coupledWarnings(const std::map<std::string, json::Value>& set, std::string_view where);

// ---- the run ----

// One case ready to send, and where it came from.
struct preparedCase {
  std::size_t suite = 0;
  std::size_t index = 0;
  domain::TestCase wire;
};

Status validateCases(const std::vector<Suite>& suites, const domain::ResourceSet& set);

// Byte allowances of the packing estimate.
Result<std::int64_t> candidateSize(const domain::ResourceSet& set);
std::int64_t caseSize(const domain::TestCase& c);
// A case whose fixture went unread counts the fixture's size for its scenario.
std::int64_t caseSize(std::string_view name, std::int64_t scenarioBytes);
// The cases' indexes grouped into requests, in order; sizes[i] is the
// allowance of cases[i].
Result<std::vector<std::vector<std::size_t>>> planChunks(std::int64_t resourceSize,
                                                         const std::vector<domain::TestCase>& cases,
                                                         const std::vector<std::int64_t>& sizes,
                                                         std::int64_t budget);
// The same with every allowance measured from the case itself.
Result<std::vector<std::vector<std::size_t>>> planChunks(std::int64_t resourceSize,
                                                         const std::vector<domain::TestCase>& cases,
                                                         std::int64_t budget);

// The limit and the observed size of a request the service refused as too
// large, when the refusal stated them.
std::optional<std::pair<std::int64_t, std::int64_t>> sizeLimited(const errors::Error& err);

// ---- assertions and the report ----

std::vector<Failure> assertCase(const Case& c, const domain::TestCaseResult& r);
std::string describeSet(const std::set<std::string>& fired);
Report buildReport(const std::vector<Suite>& suites, const std::vector<preparedCase>& prepared,
                   const std::vector<domain::TestCaseResult>& results, int requests,
                   std::vector<std::string> warnings);

}  // namespace ostrel::tester
