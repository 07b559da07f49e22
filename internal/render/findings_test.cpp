/*
 * These table-driven tests pin the exact text and JSON that the render layer writes for validation
 * results, verification health and the service's rejection of a request. The builders below
 * (finding, validated, health, checked, attached, withFindings, unread) each take or return a
 * value, so cases are composed by nesting calls. render runs a writer against a StringStream and
 * returns everything it wrote. FailingStream cases check the write-failure rules: Validate stops
 * at the first failed write, ValidationError ignores failures in text mode, and it returns the
 * failure in JSON mode.
 */
#include "internal/render/findings.h"
#include "internal/render/render_testing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace ostrel::render {
namespace {

using namespace std::chrono_literals;

// Category is always "conflict", so every expected JSON finding begins with that key. Only
// severity, code and message change between calls.
domain::Finding finding(std::string severity, std::string code, std::string message) {
  domain::Finding f;
  f.Category = "conflict";
  f.Severity = std::move(severity);
  f.Code = std::move(code);
  f.Message = std::move(message);
  return f;
}

// Mode appears as the validate document's "mode" key. BaseVersion is set, but the expected
// validate JSON has no baseVersion key, so that field is not part of the document.
domain::ValidateResult validated(std::vector<domain::Finding> findings, int b, int t, int v) {
  domain::ValidateResult r;
  r.VerifyResult.Mode = "validation";
  r.VerifyResult.BaseVersion = "rev-9";
  r.VerifyResult.Findings = std::move(findings);
  r.Boundaries = b;
  r.Taints = t;
  r.Variables = v;
  return r;
}

// The test fails if the call reports an error, but the captured text is still returned so the
// string comparison also runs and shows what was written.
template <class F>
std::string render(F&& f) {
  StringStream s;
  auto st = f(s);
  EXPECT_TRUE(st.has_value());
  return s.str();
}

// ---- finding lines ----

struct FindingLineCase {
  // name is streamed with a failed comparison to identify the case. want is the whole output of
  // writeFindings for that single finding.
  const char* name;
  domain::Finding finding;
  std::string want;
};

TEST(FindingLines, LabelsConflictsAndSanitising) {
  auto withBoundary = [](std::string id, std::string name, std::string rule) {
    auto f = finding("error", "E1", "bad rule");
    f.BoundaryID = std::move(id);
    f.BoundaryName = std::move(name);
    f.RuleID = std::move(rule);
    return f;
  };
  // The ConflictsWith entries are, in order: id, name, rule, and whether the entry wins at
  // runtime. The expected lines below bear this out.
  auto conflicting = finding("warning", "OVERLAP", "rules overlap");
  conflicting.BoundaryName = "Mine";
  conflicting.ConflictsWith = {{"b-2", "Other", "r2", true}, {"b-3", "", "", false}, {"", "", "r9", true}};

  // Label rules: a name takes the place of the id. " / rule" is added only after a name or id.
  // Sanitising runs after the label is formed, so a rule made only of control characters still
  // leaves its separator behind.
  const FindingLineCase cases[] = {
      {"id and rule, no name", withBoundary("b-7", "", "r1"), "  - [error] E1: bad rule (b-7 / r1)\n"},
      {"name wins over id", withBoundary("b-7", "Seven", "r1"), "  - [error] E1: bad rule (Seven / r1)\n"},
      {"name without rule", withBoundary("b-7", "Seven", ""), "  - [error] E1: bad rule (Seven)\n"},
      {"rule alone gives no parentheses", withBoundary("", "", "r1"), "  - [error] E1: bad rule\n"},
      {"rule of control characters still adds the separator", withBoundary("b-7", "", "\x01\x1b"),
       "  - [error] E1: bad rule (b-7 / )\n"},
      {"outside texts are sanitised", withBoundary("b-\x1b[1m7", "", "r\n1"),
       "  - [error] E1: bad rule (b-[1m7 / r 1)\n"},
      {"severity, code and message sanitised", finding("err\tor", "E\x07", "two\nlines\x1b[31m"),
       "  - [err or] E: two lines[31m\n"},
      {"conflicts follow their finding", conflicting,
       "  - [warning] OVERLAP: rules overlap (Mine)\n"
       "      conflicts with Other / r2 [wins at runtime]\n"
       "      conflicts with b-3\n"
       "      conflicts with  [wins at runtime]\n"},
  };
  // Each case gets a fresh stream and errWriter. A latched error or leftover text from one case
  // cannot affect the next.
  for (const auto& c : cases) {
    StringStream s;
    errWriter ew(s);
    writeFindings(ew, {c.finding});
    EXPECT_EQ(s.str(), c.want) << c.name;
  }
}

// count uses the singular only for exactly 1, and checkedSummary leaves out zero counts.
// severitySummary lists error, warning, then notice, whatever the map order, and keeps the
// singular word ("2 warning"). It ignores other severities such as "critical". When none of the
// three is present it returns "no severities reported".
TEST(Summaries, CheckedAndSeverity) {
  EXPECT_EQ(checkedSummary(12, 1, 2), "12 boundaries, 1 taint, 2 variables");
  EXPECT_EQ(checkedSummary(1, 0, 1), "1 boundary, 1 variable");
  EXPECT_EQ(checkedSummary(0, 3, 0), "3 taints");
  EXPECT_EQ(checkedSummary(0, 0, 0), "");

  EXPECT_EQ(severitySummary({{"notice", 1}, {"error", 2}, {"warning", 1}}), "2 error, 1 warning, 1 notice");
  EXPECT_EQ(severitySummary({{"warning", 2}, {"critical", 4}}), "2 warning");
  EXPECT_EQ(severitySummary({{"critical", 2}}), "no severities reported");
  EXPECT_EQ(severitySummary({}), "no severities reported");
}

// ---- validate ----

TEST(ValidateText, Outcomes) {
  // The error finding carries an id and a rule but no name, so its line ends "(b-1 / r1)".
  auto e = finding("error", "RULE_SYNTAX", "unexpected token");
  e.BoundaryID = "b-1";
  e.RuleID = "r1";
  struct Case {
    const char* name;
    domain::ValidateResult result;
    std::string want;
  };
  // With no findings, non-zero counts give "All valid" with the checked summary, and all-zero
  // counts give "Nothing to check". With findings, a header with the total and the severity
  // summary comes first. Severities outside the known three still print, even as an empty "[]".
  const Case cases[] = {
      {"all valid", validated({}, 12, 1, 2), "All valid — checked 12 boundaries, 1 taint, 2 variables.\n"},
      {"nothing to check", validated({}, 0, 0, 0), "Nothing to check — no boundaries, taints or variables found.\n"},
      {"findings",
       validated({e, finding("warning", "W1", "unused"), finding("warning", "W2", "shadowed")}, 3, 0, 0),
       "validation findings (3 — 1 error, 2 warning):\n"
       "  - [error] RULE_SYNTAX: unexpected token (b-1 / r1)\n"
       "  - [warning] W1: unused\n"
       "  - [warning] W2: shadowed\n"},
      {"unknown severities", validated({finding("critical", "C", "x"), finding("", "D", "y")}, 1, 0, 0),
       "validation findings (2 — no severities reported):\n"
       "  - [critical] C: x\n"
       "  - [] D: y\n"},
  };
  // Text mode is exercised through the public Validate entry point, not through writeValidateText.
  for (const auto& c : cases) {
    EXPECT_EQ(render([&](Stream& s) { return Validate(s, OutputMode::Text, c.result); }), c.want) << c.name;
  }
}

// Top-level keys come out in alphabetical order, and an empty findings list is written as []
// rather than null.
TEST(ValidateJSON, CountsFindingsModeAndVerdict) {
  EXPECT_EQ(render([](Stream& s) { return Validate(s, OutputMode::JSON, validated({}, 0, 0, 0)); }),
            "{\n"
            "  \"checked\": {\n"
            "    \"boundaries\": 0,\n"
            "    \"taints\": 0,\n"
            "    \"variables\": 0\n"
            "  },\n"
            "  \"findings\": [],\n"
            "  \"mode\": \"validation\",\n"
            "  \"valid\": true\n"
            "}\n");

  auto f = finding("warning", "OVERLAP", "a < b");
  f.BoundaryID = "b-1";
  f.Mode = "strict";
  f.Enabled = true;
  f.ConflictsWith = {{"b-2", "", "r2", true}};
  EXPECT_EQ(render([&](Stream& s) { return Validate(s, OutputMode::JSON, validated({f, finding("notice", "N", "n")}, 2, 1, 0)); }),
            "{\n"
            "  \"checked\": {\n"
            "    \"boundaries\": 2,\n"
            "    \"taints\": 1,\n"
            "    \"variables\": 0\n"
            "  },\n"
            "  \"findings\": [\n"
            "    {\n"
            "      \"category\": \"conflict\",\n"
            "      \"code\": \"OVERLAP\",\n"
            "      \"message\": \"a \\u003c b\",\n"
            "      \"severity\": \"warning\",\n"
            "      \"boundaryId\": \"b-1\",\n"
            "      \"mode\": \"strict\",\n"
            "      \"enabled\": true,\n"
            "      \"conflictsWith\": [\n"
            "        {\n"
            "          \"boundaryId\": \"b-2\",\n"
            "          \"ruleId\": \"r2\",\n"
            "          \"winsAtRuntime\": true\n"
            "        }\n"
            "      ]\n"
            "    },\n"
            "    {\n"
            "      \"category\": \"conflict\",\n"
            "      \"code\": \"N\",\n"
            "      \"message\": \"n\",\n"
            "      \"severity\": \"notice\",\n"
            "      \"enabled\": false\n"
            "    }\n"
            "  ],\n"
            "  \"mode\": \"validation\",\n"
            "  \"valid\": true\n"
            "}\n");

  // One error-severity finding turns "valid" false. Warnings and notices alone left it true above.
  std::string blocked =
      render([](Stream& s) { return Validate(s, OutputMode::JSON, validated({finding("error", "E", "e")}, 1, 0, 0)); });
  EXPECT_NE(blocked.find("\"valid\": false\n"), std::string::npos) << blocked;
}

// FailingStream fails every write with the broken-pipe error shown. Validate returns that error,
// and a single attempt proves that nothing more was written after the first failure.
TEST(ValidateText, StopsAtTheFirstFailedWrite) {
  FailingStream s;
  auto st = Validate(s, OutputMode::Text, validated({finding("error", "E", "e"), finding("error", "F", "f")}, 1, 0, 0));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "write /dev/stdout: broken pipe");
  EXPECT_EQ(s.attempts, 1);
}

// ---- health ----

domain::HealthResult health(std::string id, std::string state, std::chrono::nanoseconds elapsed) {
  domain::HealthResult r;
  r.Verification.ID = std::move(id);
  r.Verification.State = domain::ParseVerificationState(state).value();
  r.Verification.HashVersion = 1;
  r.Verification.BaseVersion = "rev-3";
  r.Verification.NextPageToken = "page-2";
  r.Elapsed = elapsed;
  return r;
}

// Checked enables the "checked …" part of the status line and the JSON "checked" object. Zero
// counts still add nothing to the text.
domain::HealthResult checked(domain::HealthResult r, int b, int t, int v) {
  r.Checked = true;
  r.Boundaries = b;
  r.Taints = t;
  r.Variables = v;
  return r;
}

// When Attached is set, the text shows "(already analyzed)" in place of any wait, even a wait of
// 100s.
domain::HealthResult attached(domain::HealthResult r) {
  r.Attached = true;
  return r;
}

domain::HealthResult withFindings(domain::HealthResult r, std::vector<domain::Finding> f, bool truncated) {
  r.Verification.Findings = std::move(f);
  r.Verification.Truncated = truncated;
  return r;
}

// FindingsUnread is always paired with Truncated, because unread pages imply an incomplete list.
domain::HealthResult unread(domain::HealthResult r) {
  r.Verification.Truncated = true;
  r.FindingsUnread = true;
  return r;
}

TEST(HealthText, StatusLineAndFindings) {
  auto e = finding("error", "CONTRADICTION", "never allows");
  e.BoundaryName = "Egress";
  // This line follows any listed findings whenever Truncated is set, even when the list is empty.
  const std::string incomplete = "Incomplete: more findings exist than were retrieved, so this is not a verdict.\n";
  struct Case {
    const char* name;
    domain::HealthResult result;
    std::string want;
  };
  // The status line is "Verification <id> <state>". A wait is added only when the rounded seconds
  // are above zero, and it is written in h/m/s form that drops leading zero units but keeps inner
  // ones (1h0m0s). "— no findings" appears only for a succeeded run with nothing listed and no
  // truncation. Queued prints nothing after its state, even when it has findings. Running with
  // counts shows only the checked part.
  const Case cases[] = {
      {"nothing to check", checked(health("", "nothingToCheck", 0s), 0, 0, 0),
       "Nothing to check — no boundaries, taints or variables found.\n"},
      {"healthy after waiting", checked(health("v-42", "succeeded", 37s), 12, 1, 2),
       "Verification v-42 succeeded (waited 37s) — checked 12 boundaries, 1 taint, 2 variables — no findings.\n"},
      {"attached never shows the wait", attached(health("v-1", "succeeded", 100s)),
       "Verification v-1 succeeded (already analyzed) — no findings.\n"},
      {"under half a second shows no wait", health("v-1", "succeeded", 400ms),
       "Verification v-1 succeeded — no findings.\n"},
      {"a second and a half rounds up", health("v-1", "succeeded", 1500ms),
       "Verification v-1 succeeded (waited 2s) — no findings.\n"},
      {"minutes", health("v-1", "succeeded", 725s), "Verification v-1 succeeded (waited 12m5s) — no findings.\n"},
      {"hours", health("v-1", "succeeded", 3600s), "Verification v-1 succeeded (waited 1h0m0s) — no findings.\n"},
      {"hours, minutes and seconds", health("v-1", "succeeded", 3723s),
       "Verification v-1 succeeded (waited 1h2m3s) — no findings.\n"},
      {"still running when the wait ended", checked(health("v-9", "running", 15min), 3, 0, 0),
       "Verification v-9 running (waited 15m0s) — checked 3 boundaries.\n"},
      {"queued shows nothing after the status", withFindings(health("v-9", "queued", 0s), {e}, false),
       "Verification v-9 queued.\n"},
      {"checked with all counts zero adds nothing", checked(health("v-9", "succeeded", 0s), 0, 0, 0),
       "Verification v-9 succeeded — no findings.\n"},
      {"findings of a finished run",
       withFindings(health("v-5", "succeeded", 2min), {e, finding("notice", "N", "fyi")}, false),
       "Verification v-5 succeeded (waited 2m0s).\n"
       "verification findings (2 — 1 error, 1 notice):\n"
       "  - [error] CONTRADICTION: never allows (Egress)\n"
       "  - [notice] N: fyi\n"},
      {"truncated findings are no verdict", withFindings(health("v-5", "succeeded", 0s), {e}, true),
       "Verification v-5 succeeded.\n"
       "verification findings (1 — 1 error):\n"
       "  - [error] CONTRADICTION: never allows (Egress)\n" +
           incomplete},
      {"truncated without findings", withFindings(health("v-5", "succeeded", 0s), {}, true),
       "Verification v-5 succeeded.\n" + incomplete},
      {"failed run without findings", health("v-3", "failed", 5s), "Verification v-3 failed (waited 5s).\n"},
      {"failed run with findings", withFindings(health("v-3", "failed", 0s), {e}, false),
       "Verification v-3 failed.\n"
       "verification findings (1 — 1 error):\n"
       "  - [error] CONTRADICTION: never allows (Egress)\n"},
      {"the id is sanitised", health("v-\x1b[1m4\n2", "succeeded", 0s),
       "Verification v-[1m4 2 succeeded — no findings.\n"},
  };
  // Text mode goes through the public Health entry point for every case.
  for (const auto& c : cases) {
    EXPECT_EQ(render([&](Stream& s) { return Health(s, OutputMode::Text, c.result); }), c.want) << c.name;
  }
}

// Every key is written even when it is empty or zero, and there is no "healthy" key for
// nothingToCheck.
TEST(HealthJSON, NothingToCheckIsAFullDocument) {
  auto r = checked(health("", "nothingToCheck", 0s), 0, 0, 0);
  // HashVersion and BaseVersion are zeroed to show that zero and empty values are still written,
  // not omitted.
  r.Verification.HashVersion = 0;
  r.Verification.BaseVersion = "";
  EXPECT_EQ(render([&](Stream& s) { return Health(s, OutputMode::JSON, r); }),
            "{\n"
            "  \"attached\": false,\n"
            "  \"baseVersion\": \"\",\n"
            "  \"checked\": {\n"
            "    \"boundaries\": 0,\n"
            "    \"taints\": 0,\n"
            "    \"variables\": 0\n"
            "  },\n"
            "  \"elapsedSeconds\": 0,\n"
            "  \"findings\": [],\n"
            "  \"hashVersion\": 0,\n"
            "  \"state\": \"nothingToCheck\",\n"
            "  \"truncated\": false,\n"
            "  \"verificationId\": \"\"\n"
            "}\n");
}

TEST(HealthJSON, VerdictErrorAndElapsed) {
  // With 1500ms elapsed, roundedSeconds gives elapsedSeconds 2. The error object appears only
  // because Verification.Error is set.
  auto failed = health("v-3", "failed", 1500ms);
  failed.Verification.Error = domain::VerificationError{"ANALYSIS_FAILED", "solver gave up"};
  // Checked is false here, so the "checked" key is absent. A failed run gets no "healthy" key.
  EXPECT_EQ(render([&](Stream& s) { return Health(s, OutputMode::JSON, attached(failed)); }),
            "{\n"
            "  \"attached\": true,\n"
            "  \"baseVersion\": \"rev-3\",\n"
            "  \"elapsedSeconds\": 2,\n"
            "  \"error\": {\n"
            "    \"code\": \"ANALYSIS_FAILED\",\n"
            "    \"message\": \"solver gave up\"\n"
            "  },\n"
            "  \"findings\": [],\n"
            "  \"hashVersion\": 1,\n"
            "  \"state\": \"failed\",\n"
            "  \"truncated\": false,\n"
            "  \"verificationId\": \"v-3\"\n"
            "}\n");

  // A succeeded run whose only finding is a warning counts as healthy.
  EXPECT_EQ(render([&](Stream& s) {
              return Health(s, OutputMode::JSON, withFindings(health("v-4", "succeeded", 0s), {finding("warning", "W", "w")}, false));
            }),
            "{\n"
            "  \"attached\": false,\n"
            "  \"baseVersion\": \"rev-3\",\n"
            "  \"elapsedSeconds\": 0,\n"
            "  \"findings\": [\n"
            "    {\n"
            "      \"category\": \"conflict\",\n"
            "      \"code\": \"W\",\n"
            "      \"message\": \"w\",\n"
            "      \"severity\": \"warning\",\n"
            "      \"enabled\": false\n"
            "    }\n"
            "  ],\n"
            "  \"hashVersion\": 1,\n"
            "  \"healthy\": true,\n"
            "  \"state\": \"succeeded\",\n"
            "  \"truncated\": false,\n"
            "  \"verificationId\": \"v-4\"\n"
            "}\n");

  // "healthy" is written only for succeeded runs. It is absent when the findings are truncated but
  // were read, and false whenever the findings were unread, even if the pages read so far held
  // only notices. Failed and running runs never get the key.
  struct Verdict {
    const char* name;
    domain::HealthResult result;
    const char* want;  // nullptr: no "healthy" key
  };
  const Verdict verdicts[] = {
      {"blocking finding", withFindings(health("v", "succeeded", 0s), {finding("error", "E", "e")}, false),
       "\"healthy\": false"},
      {"no findings", health("v", "succeeded", 0s), "\"healthy\": true"},
      {"truncated", withFindings(health("v", "succeeded", 0s), {finding("notice", "N", "n")}, true), nullptr},
      // A run whose findings could not be read is never reported healthy.
      {"findings unread", unread(health("v", "succeeded", 0s)), "\"healthy\": false"},
      {"notices before the unread pages",
       unread(withFindings(health("v", "succeeded", 0s), {finding("notice", "N", "n")}, true)), "\"healthy\": false"},
      {"failed run, findings unread", unread(health("v", "failed", 0s)), nullptr},
      {"running", health("v", "running", 0s), nullptr},
  };
  for (const auto& v : verdicts) {
    std::string doc = render([&](Stream& s) { return Health(s, OutputMode::JSON, v.result); });
    if (v.want) {
      EXPECT_NE(doc.find(v.want), std::string::npos) << v.name << "\n" << doc;
    } else {
      EXPECT_EQ(doc.find("\"healthy\""), std::string::npos) << v.name << "\n" << doc;
    }
    // The page token is set on every case but must never appear in the document.
    EXPECT_EQ(doc.find("page-2"), std::string::npos) << v.name;
  }
}

// Halves round away from zero rather than to even: 2500ms gives 3 and -500ms gives -1. Anything
// below half rounds toward zero, so 499ms and -400ms both give 0.
TEST(RoundedSeconds, HalfRoundsAwayFromZero) {
  EXPECT_EQ(roundedSeconds(0ns), 0);
  EXPECT_EQ(roundedSeconds(499ms), 0);
  EXPECT_EQ(roundedSeconds(500ms), 1);
  EXPECT_EQ(roundedSeconds(2499ms), 2);
  EXPECT_EQ(roundedSeconds(2500ms), 3);
  EXPECT_EQ(roundedSeconds(-500ms), -1);
  EXPECT_EQ(roundedSeconds(-400ms), 0);
}

// ---- the service's rejection ----

TEST(DetailLocation, Forms) {
  // The ErrorDetail fields are, in order: category, key, field, path, message, then the limit and
  // observed byte counts. The JSON case further down bears this out.
  struct Case {
    bff::ErrorDetail detail;
    std::string want;
  };
  // category/key come first, then the field after a space, then the path in parentheses. Absent
  // parts take their separators with them, the field is trimmed, and an empty detail gives "".
  const Case cases[] = {
      {{"boundaries", "b-1", "severity", "rules[0].code", "bad"}, "boundaries/b-1 severity (rules[0].code)"},
      {{"", "", "severity", "", ""}, "severity"},
      {{"", "", "", "rules[0]", ""}, "(rules[0])"},
      {{"boundaries", "b-1", "", "rules[0]", ""}, "boundaries/b-1 (rules[0])"},
      {{"", "k", "", "", ""}, "k"},
      {{"taints", "", "", "", ""}, "taints"},
      {{"", "", " field ", "", ""}, "field"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detailLocation(c.detail), c.want) << c.want;
  }
}

// The method and URL are fixed. Code, message and details are what the cases vary.
bff::ValidationError rejection(std::string code, std::string message, std::vector<bff::ErrorDetail> details) {
  return {"POST", "https://api.example.test/v1/sync/validate", std::move(code), std::move(message), std::move(details)};
}

TEST(ValidationErrorText, WithoutDetails) {
  struct Case {
    const char* name;
    bff::ValidationError e;
    std::string want;
  };
  // Without details, the output is one line: the code, then the message, with the message
  // sanitised and trimmed. Either part can be missing along with its space. When both are empty,
  // "Validation failed: " keeps its trailing space.
  const Case cases[] = {
      {"code and message", rejection("VALIDATION_FAILED", "bad things \n", {}),
       "Validation failed: VALIDATION_FAILED bad things\n"},
      {"code alone", rejection("INVALID_SYNC_REQUEST", " \xc2\xa0 ", {}), "Validation failed: INVALID_SYNC_REQUEST\n"},
      {"message alone", rejection("", "nope", {}), "Validation failed: nope\n"},
      {"nothing", rejection("", "", {}), "Validation failed: \n"},
      {"code and message are sanitised", rejection("X\x1b[2J", "a\nb\x07 \xe2\x80\xa8", {}),
       "Validation failed: X[2J a b\n"},
  };
  for (const auto& c : cases) {
    // Here the exit code is passed but never shown in the text.
    EXPECT_EQ(render([&](Stream& s) { return ValidationError(s, OutputMode::Text, c.e, 5); }), c.want) << c.name;
  }
}

TEST(ValidationErrorText, WithDetails) {
  auto e = rejection("VALIDATION_FAILED", "  Rejected\x1b[0m  ",
                     {{"boundaries", "b-1", "severity", "rules[0].code", "must be HIGH"},
                      {"", "", "", "", "just a message"},
                      {"boundaries", "b-2", "", "", " \t "},
                      {"taints", "t\x1b", "", "", " spaced\tout "},
                      {"", "", "", "", "", 100, 250}});
  // The parenthesised number is the count of details, not the exit code: five details give (5),
  // and below one detail gives (1) while the exit code is 5. A non-blank message gets its own
  // trimmed line. Detail messages are sanitised but not trimmed. A blank message drops ": ", and
  // the byte-size fields are not shown in text.
  EXPECT_EQ(render([&](Stream& s) { return ValidationError(s, OutputMode::Text, e, 5); }),
            "Validation failed (5):\n"
            "  Rejected[0m\n"
            "  - boundaries/b-1 severity (rules[0].code): must be HIGH\n"
            "  - just a message\n"
            "  - boundaries/b-2\n"
            "  - taints/t:  spaced out \n"
            "  - \n");

  // A message that is blank after trimming gets no line of its own.
  auto blank = rejection("CODE", "   ", {{"", "", "", "", "m"}});
  EXPECT_EQ(render([&](Stream& s) { return ValidationError(s, OutputMode::Text, blank, 5); }),
            "Validation failed (1):\n"
            "  - m\n");
}

TEST(ValidationErrorText, WriteFailuresAreIgnored) {
  FailingStream s;
  // Success is returned despite every write failing. attempts shows the writes were still tried.
  EXPECT_TRUE(ValidationError(s, OutputMode::Text, rejection("C", "m", {{"", "", "", "", "a"}, {"", "", "", "", "b"}}), 5)
                  .has_value());
  EXPECT_GE(s.attempts, 1);
}

TEST(ValidationErrorJSON, Documents) {
  // A message that is blank after trimming is replaced in both "error" and "message" by a fixed
  // sentence. With no details, the "details" key is written as null.
  EXPECT_EQ(render([](Stream& s) { return ValidationError(s, OutputMode::JSON, rejection("VALIDATION_FAILED", " \n\xc2\x85", {}), 5); }),
            "{\n"
            "  \"code\": \"VALIDATION_FAILED\",\n"
            "  \"details\": null,\n"
            "  \"error\": \"Ostrel rejected the local files\",\n"
            "  \"exitCode\": 5,\n"
            "  \"message\": \"Ostrel rejected the local files\"\n"
            "}\n");

  // The code is written untrimmed, with its control byte escaped. The message is trimmed but keeps
  // its inner newline. Detail objects omit empty fields and add limitBytes and observedBytes when
  // they are set.
  auto e = rejection(" C\x01 ", "  two\nlines  ",
                     {{"boundaries", "b-1", "", "rules[0]", "bad"}, {"", "", "", "", "", 100, 250}});
  EXPECT_EQ(render([&](Stream& s) { return ValidationError(s, OutputMode::JSON, e, 1); }),
            "{\n"
            "  \"code\": \" C\\u0001 \",\n"
            "  \"details\": [\n"
            "    {\n"
            "      \"category\": \"boundaries\",\n"
            "      \"key\": \"b-1\",\n"
            "      \"path\": \"rules[0]\",\n"
            "      \"message\": \"bad\"\n"
            "    },\n"
            "    {\n"
            "      \"limitBytes\": 100,\n"
            "      \"observedBytes\": 250\n"
            "    }\n"
            "  ],\n"
            "  \"error\": \"two\\nlines\",\n"
            "  \"exitCode\": 1,\n"
            "  \"message\": \"two\\nlines\"\n"
            "}\n");

  // Unlike text mode, JSON mode returns the write failure.
  FailingStream failing;
  EXPECT_FALSE(ValidationError(failing, OutputMode::JSON, rejection("C", "m", {}), 5).has_value());
}

}  // namespace
}  // namespace ostrel::render
