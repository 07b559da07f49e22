// boundaries health, end to end: a finished run whose findings could not be
// read is never presented as a verdict, whichever way the read failed.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cmd/ostrelctl/dev_fixture.h"
#include "testing/dev_service.h"
#include "testing/run.h"
#include "testing/support.h"

namespace ostrel::main {
namespace {

using ostrel::testing::RunResult;

constexpr const char* kRun = "/boundaryConfiguration/verifications/ver-1";
constexpr const char* kIncomplete = "Incomplete: more findings exist than were retrieved, so this is not a verdict.\n";

// The ways a read of a finished run can fail.
struct ReadFailure {
  const char* name;
  int status;  // 200: an answer that is not JSON
  int times;
  const char* code;
};

const ReadFailure kReadFailures[] = {
    {"the service no longer knows the run", 404, 1, "VERIFICATION_NOT_FOUND"},
    {"unavailable on every attempt", 503, 4, ""},
    {"an answer that is not JSON", 200, 1, ""},
};

void ExpectNoVerdictInJSON(const RunResult& r) {
  EXPECT_EQ(r.out.front(), '{') << r.out;
  EXPECT_NE(r.out.find("\"healthy\": false"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\"healthy\": true"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"truncated\": true"), std::string::npos) << r.out;
}

class HealthVerdict : public DevServiceTest {
 protected:
  HealthVerdict() : DevServiceTest(ostrel::testing::SampleAccount()) {
    Pull();
    svc_.Account().SetRunReads(1);
  }
  void SetEnabled(const std::string& boundary, bool on) {
    std::string file = "boundaries/" + boundary + ".yaml";
    std::string s = dir_.Read(file);
    const std::string from = on ? "enabled: false" : "enabled: true";
    s.replace(s.find(from), from.size(), on ? "enabled: true" : "enabled: false");
    dir_.Write(file, s, 0600);
  }
  // Two disabled boundaries give two notices, one per page.
  void TwoNoticePages() {
    SetEnabled("crm-exfiltration", false);
    svc_.Account().SetFindingsPageSize(1);
  }
  // A first health run that ends cleanly, so that the next submission of the
  // same tree is answered with the finished run.
  void FinishRun() {
    RunResult r = Run({"boundaries", "health"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  void NoMoreFailures() {
    svc_.Account().FailNext(kRun, 0, 503);
    svc_.Account().FailNextPages(kRun, 0, 503);
  }
  // Runs the command in text and then in JSON, each after arm() scripted the
  // failure: the read's own failure (exit 1), and the run shown as no verdict.
  void ExpectNoVerdict(std::vector<std::string> args, const std::function<void()>& arm, const std::string& text,
                       const std::string& inJSON) {
    arm();
    RunResult r = Run(args);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.out, text);
    EXPECT_EQ(r.err.find("still running"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ostrelctl: "), std::string::npos) << r.err;

    arm();
    args.insert(args.end(), {"--output", "json"});
    r = Run(args);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    ExpectNoVerdictInJSON(r);
    EXPECT_NE(r.out.find(inJSON), std::string::npos) << r.out;
    NoMoreFailures();
  }
};

// The service hands back the finished run without findings, then its full
// read fails: exit 1 as for any such failure, and no "no findings".
TEST_F(HealthVerdict, AFinishedSubmissionWhoseReadFailedIsNoVerdict) {
  SetEnabled("no-shell", true);
  FinishRun();
  for (const ReadFailure& f : kReadFailures) {
    for (const std::vector<std::string>& extra : std::vector<std::vector<std::string>>{{}, {"--no-wait"}}) {
      SCOPED_TRACE(std::string(f.name) + (extra.empty() ? "" : " --no-wait"));
      std::vector<std::string> args{"boundaries", "health"};
      args.insert(args.end(), extra.begin(), extra.end());

      ExpectNoVerdict(
          args, [&] { svc_.Account().FailNext(kRun, f.times, f.status, 0, f.code); },
          "Verification ver-1 succeeded (already analyzed) — checked 2 boundaries, 1 taint, 2 variables.\n" +
              std::string(kIncomplete),
          "\"findings\": []");
    }
  }
}

// The first page of findings arrived, a later one did not: the notices of the
// first page are shown, but they are not the run's verdict.
TEST_F(HealthVerdict, ALaterFindingsPageThatFailedIsNoVerdict) {
  TwoNoticePages();
  FinishRun();
  const std::string page1 =
      "verification findings (1 — 1 notice):\n"
      "  - [notice] DISABLED_BOUNDARY: boundary is disabled (crm-exfiltration)\n";
  struct Road {
    const char* name;
    std::vector<std::string> args;
    std::string status;
  };
  const Road roads[] = {
      {"attached by id", {"boundaries", "health", "--verification-id", "ver-1"},
       "Verification ver-1 succeeded (already analyzed).\n"},
      {"submitted", {"boundaries", "health"},
       "Verification ver-1 succeeded (already analyzed) — checked 2 boundaries, 1 taint, 2 variables.\n"},
  };
  for (const ReadFailure& f : kReadFailures) {
    for (const Road& road : roads) {
      SCOPED_TRACE(std::string(f.name) + ", " + road.name);
      ExpectNoVerdict(
          road.args, [&] { svc_.Account().FailNextPages(kRun, f.times, f.status, f.code); },
          road.status + page1 + kIncomplete, "DISABLED_BOUNDARY");
    }
  }
}

// A run that finishes while it is being polled, and whose second page then
// cannot be read (its elapsed time is not known in advance).
TEST_F(HealthVerdict, APolledRunWhosePagesFailedIsNoVerdict) {
  TwoNoticePages();
  svc_.Account().FailNextPages(kRun, 1, 200);
  RunResult r = Run({"boundaries", "health", "--output", "json"});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  ExpectNoVerdictInJSON(r);
  EXPECT_NE(r.out.find("\"attached\": false"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("verification ver-1 succeeded"), std::string::npos) << r.err;
}

// The full read outlasts the wait: the budget's exit 9, and still no verdict.
TEST_F(HealthVerdict, AReadThatOutlastsTheWaitIsNoVerdict) {
  SetEnabled("no-shell", true);
  FinishRun();
  for (const char* mode : {"text", "json"}) {
    SCOPED_TRACE(mode);
    svc_.Account().HoldNext(kRun);
    RunResult r = Run({"boundaries", "health", "--wait", "2s", "--output", mode});
    svc_.Account().Release();
    EXPECT_EQ(r.exitCode, 9) << r.err;
    if (std::string(mode) == "json") {
      ExpectNoVerdictInJSON(r);
    } else {
      EXPECT_EQ(r.out.find("no findings"), std::string::npos) << r.out;
      EXPECT_TRUE(r.out.ends_with(kIncomplete)) << r.out;
    }
    EXPECT_NE(r.err.find("verification ver-1 did not return every finding"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace ostrel::main
