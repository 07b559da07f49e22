// The runner's internal steps, shared by its source files and its tests.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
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

// ---- scenarios ----

// The members of one object of a fixture's text, sorted byte-wise by their
// decoded keys; a repeated key keeps its last value, as a parse does.
struct textObject {
  struct member {
    std::uint32_t keyAt = 0, keyLen = 0;  // the decoded key, in keys
    std::uint32_t begin = 0, end = 0;     // the value's span in the text
  };
  std::string keys;
  std::vector<member> members;
  std::string_view key(const member& m) const { return std::string_view(keys).substr(m.keyAt, m.keyLen); }
  const member* find(std::string_view key) const;
};
// The object text[begin, end), which must be valid JSON.
textObject readObject(std::string_view text, std::uint32_t begin, std::uint32_t end);

// What the cases of one fixture share: the objects they opened and the
// encoded sizes of the values they measured, by where each begins.
struct textParts {
  std::unordered_map<std::uint32_t, std::shared_ptr<const textObject>> objects;
  std::unordered_map<std::uint32_t, std::int64_t> sizes;
  std::size_t memory() const;
};

struct scenarioMember;
// One value of a scenario: a span of the fixture's text, a value given by
// the suite, an object opened to be patched (the members of its text, if
// any, with the changes laid over them), or a member removed.
struct scenarioValue {
  enum class Form { Text, Built, Open, Removed };
  Form form = Form::Built;
  std::uint32_t begin = 0, end = 0;        // Text
  json::Value built;                       // Built
  std::shared_ptr<const textObject> base;  // Open: null for a new object
  std::vector<scenarioMember> changes;     // Open: sorted by key, one each
  static scenarioValue Of(json::Value v);
};
struct scenarioMember {
  std::string key;
  std::unique_ptr<scenarioValue> value;  // stays put while siblings come and go
};

struct scenarioSink;

// A fixture's text (one valid JSON object) as the scenario that one case
// patches; parts, when given, is shared with the other cases of the fixture.
class scenario {
 public:
  scenario(std::string_view text, textParts* parts);
  scenarioValue& root() { return root_; }
  json::Value::Kind kind(const scenarioValue& v) const;
  // Opens an object value so that its members can be read and changed;
  // keep shares the opened object with the fixture's other cases.
  void open(scenarioValue& v, bool keep = true);
  // The member of an opened object, or nullptr.
  scenarioValue* member(scenarioValue& obj, std::string_view key);
  void set(scenarioValue& obj, std::string_view key, scenarioValue v);
  void remove(scenarioValue& obj, std::string_view key);
  std::vector<scenarioValue> items(const scenarioValue& array) const;
  std::string string(const scenarioValue& str) const;
  // Compact, members in byte-wise order of their keys at every level,
  // numbers as exported; or only the length of that text.
  std::string encode();
  std::int64_t size();

 private:
  void write(const scenarioValue& v, scenarioSink& s);
  std::string_view text_;
  textParts* parts_;
  scenarioValue root_;
};

// ---- fixtures ----

// Reads fixtures for one run. A file larger than the budget could never be
// sent: it is refused from its size, neither read nor decoded. The others are
// kept while they fit in twice the budget, the least recently used let go
// first; one let go is read again when a case needs it and must not have
// changed. Each is decoded once, and every case patches its own scenario so
// that one case's patches never reach another.
class fixtures {
 public:
  explicit fixtures(std::string root, std::int64_t budget = kRequestBudget)
      : root_(std::move(root)), budget_(budget) {}

  struct built {
    domain::TestCase wire;  // without a scenario when the fixture went unread or none was asked for
    std::vector<std::string> warnings;
    // The size of a fixture over the budget, which was not read; 0 otherwise.
    std::int64_t unreadBytes = 0;
    // The length of the encoded scenario.
    std::int64_t scenarioBytes = 0;
  };
  // Without withScenario the scenario is only measured.
  Result<built> buildCase(const Suite& suite, const Case& c, bool withScenario = true);

  // One fixture file: its bytes while held, or its size when it was over the budget.
  struct file {
    std::string bytes;
    std::int64_t unreadBytes = 0;
    bool held = false;
    // What a later read must find again.
    std::size_t length = 0;
    std::size_t digest = 0;
    // Decoded as one object, which is bytes[object.first, object.second).
    bool decoded = false;
    std::pair<std::size_t, std::size_t> object;
    textParts parts;
    std::size_t counted = 0;  // its share of heldBytes
    std::list<std::string>::iterator lru;
  };
  // Resolved path to the file; exposed so tests can see what is held.
  const std::map<std::string, file>& cache() const { return cache_; }
  int reads() const { return reads_; }
  int decodes() const { return decodes_; }

  // Each distinct path is resolved once per run, by the first case that
  // names it; later cases reuse the result.
  Result<std::string> resolve(const Suite& suite, const std::string& step, std::string_view where);
  int resolutions() const { return resolutions_; }
  // The resolved path, its file in the cache and held unless over the budget.
  Result<std::string> load(const Suite& suite, const std::string& step, std::string_view where);

 private:
  void account(file& f);
  void release(file& f);
  // Lets go of the least recently used files but keep until the rest fits.
  void settle(const file* keep, std::size_t incoming);
  // The step joined to its suite's directory, absolute; an absolute step is refused.
  Result<std::string> joined(const Suite& suite, const std::string& step, std::string_view where) const;
  // Every later check of a step, made afresh, on its joined path.
  Result<std::string> check(const std::string& abs, const std::string& step, std::string_view where);
  // The working directory made absolute, and with its links resolved; each found once.
  Result<std::string> absRoot(std::string_view where);
  Result<std::string> realRoot(std::string_view where);

  std::string root_;
  std::int64_t budget_;
  std::map<std::string, file> cache_;
  std::optional<std::string> absRoot_, realRoot_;
  std::unordered_map<std::string, std::string> resolved_;  // joined step path to resolved path
  int resolutions_ = 0;
  std::list<std::string> held_;  // least recently used first
  std::size_t heldBytes_ = 0;
  int reads_ = 0;
  int decodes_ = 0;
};

// The fixture's object within data, once it is known to be exactly one JSON object.
Result<std::string_view> decodeScenario(std::string_view data, std::string_view where);
Result<std::vector<std::string>> applySet(scenario& sc, const std::map<std::string, json::Value>& set,
                                          std::string_view where);
Status applyTaints(scenario& sc, const std::optional<std::vector<std::string>>& declared, std::string_view where);
std::vector<std::string> coupledWarnings(const std::map<std::string, json::Value>& set, std::string_view where);

// ---- the run ----

// One case of the run and where it came from. Its scenario is built only
// when its request is sent.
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
