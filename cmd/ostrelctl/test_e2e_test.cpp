// boundaries test, end to end: suites under tests/ evaluated by the
// development service's evaluator against the local resources.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/ostrelctl/dev_fixture.h"
#include "testing/dev_service.h"
#include "testing/run.h"
#include "testing/support.h"

namespace ostrel::main {
namespace {

using ostrel::testing::RunResult;

// Each test starts from a pulled sample account plus a send_email step fixture that the suites
// refer to by a path relative to tests/.
class TestCommand : public DevServiceTest {
 protected:
  TestCommand() : DevServiceTest(ostrel::testing::SampleAccount()) {
    Pull();
    dir_.Write("tests/fixtures/email.json",
               R"({"resource":{"attributes":{"toolName":"send_email"}},"action":{"id":"execute_tool"},)"
               R"("context":{"output":{"toolName":"send_email"}}})");
  }
};

TEST_F(TestCommand, PassingAndFailingCases) {
  // The step under defaults applies to each case that names none of its own, and a blocked
  // decision is expected from crm-exfiltration's first rule.
  dir_.Write("tests/email.yaml",
             "name: Email\n"
             "defaults: {step: fixtures/email.json}\n"
             "cases:\n"
             "- name: sending email is blocked\n"
             "  expect: {allow: false, firingBoundaries: [crm-exfiltration/rule-0]}\n");
  RunResult r = Run({"boundaries", "test"});
  // With every case passing, the command exits 0 and lists the case by name.
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("sending email is blocked"), std::string::npos) << r.out;

  dir_.Write("tests/wrong.yaml",
             "cases:\n"
             "- name: expects the wrong decision\n"
             "  step: fixtures/email.json\n"
             "  expect: {allow: true}\n");
  r = Run({"boundaries", "test"});
  // One failing case among the suites makes the run exit 8, and the report names both the expected
  // and the actual decision.
  EXPECT_EQ(r.exitCode, 8) << r.out << r.err;
  EXPECT_NE(r.out.find("expected allow=true, got allow=false"), std::string::npos) << r.out;
}

TEST_F(TestCommand, NoSuitesIsAUsageProblem) {
  // With no suites under tests/, the command exits 2. In JSON mode the error document, exit code
  // included, goes to standard error, and standard output stays empty.
  RunResult r = Run({"boundaries", "test", "--output", "json"});
  EXPECT_EQ(r.exitCode, 2) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("\"exitCode\": 2"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace ostrel::main
