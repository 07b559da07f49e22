// boundaries test over fixtures near the request budget, end to end: each case
// travels alone, and whichever fixtures the runner still holds or reads again,
// every case reaches the evaluator as its own fixture and patches say.
#include <gtest/gtest.h>

#include <string>

#include "cmd/ostrelctl/dev_fixture.h"
#include "testing/dev_service.h"
#include "testing/run.h"

namespace ostrel::main {
namespace {

using ostrel::testing::RunResult;

class LargeFixtures : public DevServiceTest {
 protected:
  LargeFixtures() : DevServiceTest(ostrel::testing::SampleAccount()) { Pull(); }

  // A step of the tool given, padded to about 3 MiB.
  void fixture(const std::string& name, const std::string& tool) const {
    dir_.Write("tests/fixtures/" + name + ".json",
               R"({"pad": ")" + std::string(3u << 20, 'x') + R"(", "resource": {"attributes": {"toolName": ")" + tool +
                   R"("}}, "context": {"output": {"toolName": ")" + tool + R"("}}})");
  }
};

TEST_F(LargeFixtures, EachCaseIsEvaluatedOnItsOwnFixtureAndPatches) {
  fixture("email", "send_email");
  fixture("read", "read_file");
  fixture("query", "crm_query");
  // The development evaluator denies the tools that an enabled boundary rule names.
  dir_.Write("tests/large.yaml",
             "cases:\n"
             "- {name: email, step: fixtures/email.json, expect: {allow: false, firingBoundaries: "
             "[crm-exfiltration/rule-0]}}\n"
             "- {name: read, step: fixtures/read.json, expect: {allow: true}}\n"
             "- {name: query, step: fixtures/query.json, expect: {allow: true}}\n"
             "- {name: email again, step: fixtures/email.json, expect: {allow: false}}\n"
             "- name: email made a read\n"
             "  step: fixtures/email.json\n"
             "  set: {resource.attributes.toolName: read_file, context.output.toolName: read_file}\n"
             "  expect: {allow: true}\n"
             "- {name: read again, step: fixtures/read.json, expect: {allow: true, firingBoundaries: []}}\n");
  RunResult r = Run({"boundaries", "test"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("6 passed, 0 failed, 6 cases in 1 suite (6 requests)"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace ostrel::main
