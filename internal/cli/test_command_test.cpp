// The test action: what reaches standard output, and which outcome ends the
// command.
#include "internal/cli/test_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/render/output.h"
#include "internal/render/render_testing.h"
#include "testing/support.h"

namespace ostrel::cli {
namespace {

using ostrel::testing::TempDir;

// Stands in for local data as an empty resource set, or fails every Load with failure once a test
// sets it, making the run fail before any evaluation.
class EmptyStore : public tester::Store {
 public:
  errors::Result<domain::ResourceSet> Load(const platform::context::Context&) override {
    if (failure) return errors::Fail(failure);
    return domain::ResourceSet{};
  }
  errors::Error failure;
};

// Allows every case.
class AllowAll : public tester::Evaluator {
 public:
  // Answers one call with an allowed result per case, each holding one allowed action, and counts
  // calls in requests.
  errors::Result<domain::BoundaryTestResult> TestBoundaries(const platform::context::Context&,
                                                            const domain::BoundaryTest& test) override {
    ++requests;
    domain::BoundaryTestResult r;
    r.HashVersion = 1;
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
  int requests = 0;
};

class TestAction : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both streams capture text, so tests compare exact output.
    cmd.SetIO(out, err);
    dir.Write("tests/f.json", "{}");
    // a.yaml expects allow and passes against AllowAll. b.yaml expects a deny and fails, reaching
    // the same f.json from more/ through "../tests/".
    dir.Write("tests/a.yaml", "cases:\n- name: allowed\n  step: f.json\n  expect: {allow: true}\n");
    dir.Write("more/b.yaml", "cases:\n- name: denied\n  step: ../tests/f.json\n  expect: {allow: false}\n");
    runner = tester::New(&store, &eval, dir.path(), nullptr);
  }
  Command cmd{"test [path...]", "Run the local boundaries against the test suites under tests/"};
  render::StringStream out, err;
  TempDir dir;
  EmptyStore store;
  AllowAll eval;
  std::unique_ptr<tester::Tester> runner;
};

TEST_F(TestAction, EveryCasePassingEndsWithSuccess) {
  // With no paths, only suites under tests/ run: b.yaml is absent from the report.
  auto st = testAction(cmd, *runner, config::OutputMode::Text, {});
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(out.str(), "tests/a.yaml\n  PASS  allowed\n\n1 passed, 0 failed, 1 case in 1 suite (1 request).\n");
  EXPECT_EQ(err.str(), "");
}

TEST_F(TestAction, AFailingCaseIsRenderedAndEndsWithTheTestFailureOutcome) {
  // Two suites with one case each are sent in a single evaluator request, as the summary's "(1
  // request)" shows.
  auto st = testAction(cmd, *runner, config::OutputMode::Text, {"tests", "more"});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().SameAs(ErrTestFailures));
  EXPECT_EQ(out.str(),
            "tests/a.yaml\n  PASS  allowed\nmore/b.yaml\n  FAIL  denied\n          expected allow=false, got allow=true\n"
            "\n1 passed, 1 failed, 2 cases in 2 suites (1 request).\n");
  EXPECT_EQ(err.str(), "");
}

TEST_F(TestAction, JsonModeWritesOneDocument) {
  auto st = testAction(cmd, *runner, config::OutputMode::JSON, {"more"});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(errors::Is(st.error(), ErrTestFailures));
  // JSON mode makes one write of the whole document, starting with '{'.
  EXPECT_EQ(out.writes(), 1);
  EXPECT_EQ(out.str().front(), '{');
  EXPECT_NE(out.str().find("\"failed\": 1"), std::string::npos) << out.str();
}

TEST_F(TestAction, ARunErrorIsReturnedUnchangedAndNothingIsPrinted) {
  // A store failure must come back as the very same error, with no output and no evaluator
  // request.
  store.failure = errors::New("store: previous pull was interrupted; local data may be incomplete");
  auto st = testAction(cmd, *runner, config::OutputMode::Text, {});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().SameAs(store.failure));
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(eval.requests, 0);

  // A path naming no suite fails with ErrNoSuites, and again nothing is printed.
  auto missing = testAction(cmd, *runner, config::OutputMode::Text, {"tests/none.yaml"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(errors::Is(missing.error(), tester::ErrNoSuites));
  EXPECT_EQ(out.str(), "");
}

TEST_F(TestAction, AFailedWriteEndsTheCommandWithThatError) {
  render::FailingStream broken;
  // Standard output is replaced with a failing stream; the write error's text is the command's
  // error.
  cmd.SetIO(broken, err);
  auto st = testAction(cmd, *runner, config::OutputMode::Text, {"more"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "write /dev/stdout: broken pipe");
}

}  // namespace
}  // namespace ostrel::cli
