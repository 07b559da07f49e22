// Shared by this module's tests: a working directory on disk, and in-process
// fakes of the runner's store and evaluator.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/tester/internal.h"
#include "testing/support.h"

namespace ostrel::tester::testsupport {

// A suite step fixture with a recorded taint state and a few coupled fields.
inline const char* const kStep = R"({
  "resource": {"attributes": {"toolName": "send_email", "size": 12.50}},
  "action": {"id": "execute_tool"},
  "context": {
    "operation": {"name": "execute_tool"},
    "output": {"toolName": "send_email"},
    "taintsBeforeAction": [{"__entity": {"id": "pii"}}],
    "taintsFromAction": [],
    "taintsAll": [{"__entity": {"id": "pii"}}]
  }
})";

class WorkDir {
 public:
  const std::string& root() const { return dir.path(); }
  std::string abs(const std::string& rel) const { return dir.path() + "/" + rel; }
  std::string write(const std::string& rel, const std::string& content) const { return dir.Write(rel, content); }
  void mkdir(const std::string& rel) const { std::filesystem::create_directories(abs(rel)); }
  void symlink(const std::string& target, const std::string& rel) const {
    ASSERT_EQ(::symlink(target.c_str(), abs(rel).c_str()), 0) << rel;
  }

 private:
  ostrel::testing::TempDir dir;
};

class FakeStore : public Store {
 public:
  Result<domain::ResourceSet> Load(const Context&) override {
    ++loads;
    if (failure) return errors::Fail(failure);
    return set;
  }
  domain::ResourceSet set;
  errors::Error failure;
  int loads = 0;
};

// Answers every case as evaluated and allowed unless a script says otherwise.
class FakeEvaluator : public Evaluator {
 public:
  using Script = std::function<Result<domain::BoundaryTestResult>(int call, const domain::BoundaryTest& test)>;

  Result<domain::BoundaryTestResult> TestBoundaries(const Context&, const domain::BoundaryTest& test) override {
    requests.push_back(test);
    int call = static_cast<int>(requests.size());
    if (script) return script(call, test);
    return allowAll(test);
  }

  static domain::BoundaryTestResult allowAll(const domain::BoundaryTest& test, int boundaries = 1, int taints = 0) {
    domain::BoundaryTestResult r;
    r.HashVersion = 1;
    r.BoundaryCount = boundaries;
    r.TaintCount = taints;
    for (std::size_t i = 0; i < test.Cases.size(); ++i) {
      domain::TestCaseResult c;
      c.Index = static_cast<int>(i);
      c.Outcome = "evaluated";
      c.Allow = true;
      c.Actions.push_back(domain::TestActionResult{.Index = 0, .Allow = true});
      r.Cases.push_back(std::move(c));
    }
    return r;
  }

  Script script;
  std::vector<domain::BoundaryTest> requests;
};

inline entities::Boundary boundary(const std::string& id) {
  entities::Boundary b;
  b.ID = id;
  b.Name = id;
  b.Enabled = true;
  b.Severity = "high";
  b.Enforcement = "block";
  b.Rules = {entities::Rule{"forbid x"}};
  return b;
}

inline entities::Taint taint(const std::string& id) {
  entities::Taint t;
  t.ID = id;
  t.Enabled = true;
  return t;
}

}  // namespace ostrel::tester::testsupport
