/*
 * Checks both renderings of the test report against exact expected output, mostly built from one
 * sample report. The sample has characters that each form treats differently: the text form strips
 * or flattens them, and the JSON form escapes them. Also checks the empty cases and that a failing
 * stream stops either rendering after its first write.
 */
#include "internal/render/render_testing.h"
#include "internal/render/testreport.h"

#include <gtest/gtest.h>

#include <utility>

namespace ostrel::render {
namespace {

// Builds one case report. A std::nullopt allow means no verdict, which drops the "allow" key from
// JSON. The outcome defaults to "evaluated".
tester::CaseReport caseReport(std::string name, std::optional<bool> allow, std::vector<std::string> failures = {},
                              std::string outcome = "evaluated") {
  tester::CaseReport c;
  c.Name = std::move(name);
  c.Outcome = std::move(outcome);
  c.Allow = allow;
  for (auto& f : failures) c.Failures.push_back(tester::Failure{std::move(f)});
  return c;
}

tester::Report sample() {
  tester::Report r;
  // The path carries an escape sequence, one name a tab and one failure a newline, so the text
  // tests can show what Plain removes.
  r.Suites.push_back(tester::SuiteReport{
      "Exfiltration", "tests/exfil\x1b[31m.yaml",
      {caseReport("blocks send", false),
       caseReport("allows\tinternal", false, {"expected allow=true, got allow=false", "line one\nline two"})}});
  r.Suites.push_back(tester::SuiteReport{"b", "tests/b.yaml", {caseReport("bad", std::nullopt, {"x"}, "invalid")}});
  r.Warnings = {"tests/a.yaml: case \"x\": set \"a\" adds\na field", "second <warning>"};
  // The summary is set as given rather than counted from the suites. Its fields run suites, cases,
  // passed, failed, requests, so {2, 3, 1, 2, 1} renders as "1 passed, 2 failed, 3 cases in 2
  // suites (1 request)."
  r.Summary = tester::Summary{2, 3, 1, 2, 1};
  return r;
}

std::string render(OutputMode mode, const tester::Report& r) {
  StringStream s;
  auto st = TestReport(s, mode, r);
  // A failed render fails the test here but still returns whatever reached the stream.
  EXPECT_TRUE(st.has_value());
  return s.str();
}

TEST(TestReportText, WarningsThenSuitesThenTotals) {
  // The text form drops the escape byte and leaves "[31m", and it turns the tab and the newlines
  // into single spaces.
  EXPECT_EQ(render(OutputMode::Text, sample()),
            "warning: tests/a.yaml: case \"x\": set \"a\" adds a field\n"
            "warning: second <warning>\n"
            "\n"
            "tests/exfil[31m.yaml\n"
            "  PASS  blocks send\n"
            "  FAIL  allows internal\n"
            "          expected allow=true, got allow=false\n"
            "          line one line two\n"
            "tests/b.yaml\n"
            "  FAIL  bad\n"
            "          x\n"
            "\n"
            "1 passed, 2 failed, 3 cases in 2 suites (1 request).\n"
            "2 warning(s) above — these do not fail the run, but a case that warns may not be testing what its name "
            "says\n");
}

TEST(TestReportText, SummaryLines) {
  // An empty report prints only the blank line and a summary with plural zeros.
  EXPECT_EQ(render(OutputMode::Text, tester::Report{}), "\n0 passed, 0 failed, 0 cases in 0 suites (0 requests).\n");
  tester::Report one;
  one.Suites.push_back(tester::SuiteReport{"a", "tests/a.yaml", {caseReport("ok", true)}});
  // Summary{1, 1, 1, 0, 1} shows the singular forms: "1 case in 1 suite (1 request)".
  one.Summary = tester::Summary{1, 1, 1, 0, 1};
  EXPECT_EQ(render(OutputMode::Text, one), "tests/a.yaml\n  PASS  ok\n\n1 passed, 0 failed, 1 case in 1 suite (1 request).\n");
  EXPECT_EQ(testSummaryLine(tester::Summary{2, 4, 3, 1, 1}), "3 passed, 1 failed, 4 cases in 2 suites (1 request).");
}

TEST(TestReportJSON, TheWholeReportWithSortedKeys) {
  EXPECT_EQ(render(OutputMode::JSON, sample()), R"({
  "suites": [
    {
      "cases": [
        {
          "allow": false,
          "name": "blocks send",
          "outcome": "evaluated",
          "passed": true
        },
        {
          "allow": false,
          "failures": [
            "expected allow=true, got allow=false",
            "line one\nline two"
          ],
          "name": "allows\tinternal",
          "outcome": "evaluated",
          "passed": false
        }
      ],
      "name": "Exfiltration",
      "path": "tests/exfil\u001b[31m.yaml"
    },
    {
      "cases": [
        {
          "failures": [
            "x"
          ],
          "name": "bad",
          "outcome": "invalid",
          "passed": false
        }
      ],
      "name": "b",
      "path": "tests/b.yaml"
    }
  ],
  "summary": {
    "cases": 3,
    "failed": 2,
    "passed": 1,
    "requests": 1,
    "suites": 2
  },
  "warnings": [
    "tests/a.yaml: case \"x\": set \"a\" adds\na field",
    "second \u003cwarning\u003e"
  ]
}
)");
}

TEST(TestReportJSON, AnEmptyReport) {
  tester::Report r;
  r.Suites.push_back(tester::SuiteReport{"a", "tests/a.yaml", {}});
  // A suite with no cases gives "cases": []. The untouched summary gives zeros, and no warnings
  // means no "warnings" key.
  EXPECT_EQ(render(OutputMode::JSON, r), R"({
  "suites": [
    {
      "cases": [],
      "name": "a",
      "path": "tests/a.yaml"
    }
  ],
  "summary": {
    "cases": 0,
    "failed": 0,
    "passed": 0,
    "requests": 0,
    "suites": 0
  }
}
)");
  // The first 18 characters are the opening brace and "suites": [], which shows that the key is
  // written even with no suites.
  EXPECT_EQ(render(OutputMode::JSON, tester::Report{}).substr(0, 18), "{\n  \"suites\": [],\n");
}

// In both modes the first failed write ends the rendering: the stream sees one attempt, and its
// error comes back unchanged.
TEST(TestReportText, AFailedWriteStopsTheRendering) {
  for (auto [name, mode] : {std::pair{"text", OutputMode::Text}, std::pair{"json", OutputMode::JSON}}) {
    FailingStream s;
    auto st = TestReport(s, mode, sample());
    ASSERT_FALSE(st.has_value()) << name;
    EXPECT_EQ(st.error().Text(), "write /dev/stdout: broken pipe") << name;
    EXPECT_EQ(s.attempts, 1) << name;
  }
}

}  // namespace
}  // namespace ostrel::render
