// Words after `--` reach the command as positional arguments, even those that
// look like flags: `boundaries test -- <path>` runs the suites named there.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/ostrelctl/dev_fixture.h"
#include "testing/dev_service.h"
#include "testing/run.h"

namespace ostrel::main {
namespace {

using ostrel::testing::RunResult;

class DoubleDash : public DevServiceTest {
 protected:
  DoubleDash() : DevServiceTest(ostrel::testing::SampleAccount()) {
    Pull();
    dir_.Write("tests/fixtures/email.json",
               R"({"resource":{"attributes":{"toolName":"send_email"}},"action":{"id":"execute_tool"},)"
               R"("context":{"output":{"toolName":"send_email"}}})");
    const std::string blocked =
        "  expect: {allow: false, firingBoundaries: [crm-exfiltration/rule-0]}\n";
    dir_.Write("tests/a.yaml", "cases:\n- name: email is blocked\n  step: fixtures/email.json\n" + blocked);
    // The default run would fail on this suite.
    dir_.Write("tests/b.yaml", "cases:\n- name: wrong decision\n  step: fixtures/email.json\n  expect: {allow: true}\n");
    dir_.Write("-dash.yaml", "cases:\n- name: dash-led path\n  step: tests/fixtures/email.json\n" + blocked);
  }
};

TEST_F(DoubleDash, WordsAfterItAreSuitePaths) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      // Only the named suite runs: the default run would fail on tests/b.yaml.
      {{"boundaries", "test", "--", "tests/a.yaml"},
       "tests/a.yaml\n  PASS  email is blocked\n\n1 passed, 0 failed, 1 case in 1 suite (1 request).\n"},
      // A dash-led word is a path, not a flag, and the paths keep their order.
      {{"boundaries", "test", "--", "-dash.yaml", "tests/a.yaml"},
       "-dash.yaml\n  PASS  dash-led path\ntests/a.yaml\n  PASS  email is blocked\n\n"
       "2 passed, 0 failed, 2 cases in 2 suites (1 request).\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    RunResult r = Run(c.args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(DoubleDash, AFlagAfterItIsAPathAndFlagsBeforeItStillCount) {
  // --output after the marker is a suite path that does not exist; the mode stays text.
  RunResult r = Run({"boundaries", "test", "--", "--output", "json"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("ostrelctl: no test suites found: --output\n")) << "a text failure report: " << r.err;

  r = Run({"boundaries", "test", "--output", "json", "--", "tests/a.yaml"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("{\n")) << r.out;
  EXPECT_NE(r.out.find("\"path\": \"tests/a.yaml\""), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("tests/b.yaml"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace ostrel::main
