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

// Reads fixtures for one run; bytes are cached per resolved file, and every
// case decodes its own copy so that one case's patches never reach another.
class fixtures {
 public:
  explicit fixtures(std::string root) : root_(std::move(root)) {}

  struct built {
    domain::TestCase wire;
    std::vector<std::string> warnings;
  };
  Result<built> buildCase(const Suite& suite, const Case& c);

  // Resolved path to bytes; exposed so tests can see what was read.
  const std::map<std::string, std::string>& cache() const { return cache_; }
  int reads() const { return reads_; }

  Result<std::string> resolve(const Suite& suite, const std::string& step, std::string_view where) const;
  Result<std::string> load(const Suite& suite, const std::string& step, std::string_view where);

 private:
  std::string root_;
  std::map<std::string, std::string> cache_;
  int reads_ = 0;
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
// The cases' indexes grouped into requests, in order.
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
