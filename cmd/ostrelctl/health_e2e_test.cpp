// boundaries health, end to end: the built binary against the development
// service's verification runs.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "cmd/ostrelctl/dev_fixture.h"
#include "testing/dev_service.h"
#include "testing/run.h"
#include "testing/support.h"

namespace ostrel::main {
namespace {

using ostrel::testing::RunResult;

class Health : public DevServiceTest {
 protected:
  Health() : DevServiceTest(ostrel::testing::SampleAccount()) { Pull(); }
  // Appends a REJECT marker after the first "resource);" (10 characters), which the test below
  // expects to be reported as RULE_REJECTED; if the text is absent, find gives npos and replace
  // throws std::out_of_range.
  void Reject(const std::string& file) {
    std::string s = dir_.Read(file);
    s.replace(s.find("resource);"), 10, "resource); // REJECT");
    dir_.Write(file, s, 0600);
  }
};

TEST_F(Health, ACleanSetExitsZeroAndReportsProgress) {
  svc_.Account().SetRunReads(1);
  RunResult r = Run({"boundaries", "health"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("verification ver-1 queued\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("verification ver-1 succeeded"), std::string::npos) << r.err;
  // The sample account already has one disabled boundary, so even a clean run reports a
  // DISABLED_BOUNDARY notice.
  EXPECT_NE(r.out.find("DISABLED_BOUNDARY"), std::string::npos) << r.out;
}

TEST_F(Health, BlockingFindingsOverSeveralPagesExitFive) {
  svc_.Account().SetRunReads(1);
  svc_.Account().SetFindingsPageSize(1);
  Reject("boundaries/no-shell.yaml");
  std::string s = dir_.Read("boundaries/crm-exfiltration.yaml");
  // 13 is the length of "enabled: true"; disabling this second boundary gives the second notice.
  s.replace(s.find("enabled: true"), 13, "enabled: false");
  dir_.Write("boundaries/crm-exfiltration.yaml", s, 0600);
  RunResult r = Run({"boundaries", "health", "--output", "json"});
  EXPECT_EQ(r.exitCode, 5) << r.err;
  // Three findings, one per page: both notices and the refused rule.
  EXPECT_NE(r.out.find("RULE_REJECTED"), std::string::npos) << r.out;
  // Counts every DISABLED_BOUNDARY occurrence, so the notices from separate findings pages are all
  // checked to be present.
  std::size_t notices = 0;
  for (std::size_t p = r.out.find("DISABLED_BOUNDARY"); p != std::string::npos; p = r.out.find("DISABLED_BOUNDARY", p + 1)) {
    ++notices;
  }
  EXPECT_EQ(notices, 2u) << r.out;
  EXPECT_EQ(r.out.front(), '{');
}

TEST_F(Health, NoWaitPrintsHowToReadTheRunBackAndAttachingReadsIt) {
  RunResult r = Run({"boundaries", "health", "--no-wait"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("verification ver-1 is still running; read it with:\n"
                       "  ostrelctl boundaries health --verification-id ver-1\n"),
            std::string::npos)
      << r.err;
  // The same tree and account revision give the same key: the service hands back its run.
  r = Run({"boundaries", "health", "--no-wait"});
  EXPECT_NE(r.err.find("ver-1 is still running"), std::string::npos) << r.err;

  svc_.Account().SetRunReads(1);
  r = Run({"boundaries", "health", "--verification-id", "ver-1"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("ver-1"), std::string::npos) << r.out;

  // An id the service does not know ends with exit 1.
  r = Run({"boundaries", "health", "--verification-id", "ver-404"});
  EXPECT_EQ(r.exitCode, 1);
}

TEST_F(Health, CtrlCWhileWaitingEndsWithInterrupted) {
  svc_.Account().SetRunReads(1000);
  // The binary runs as a separate process so that a signal can reach it mid-run; the wait for the
  // "running" progress line ensures SIGINT arrives while the run is being polled.
  ostrel::testing::Process p(OSTRELCTL_BINARY, {"boundaries", "health"}, Options());
  ASSERT_TRUE(p.WaitForStderr("verification ver-1 running"));
  p.Signal(SIGINT);
  RunResult r = p.Wait();
  EXPECT_EQ(r.exitCode, 1);
  // An interrupted wait still prints how to read the run back before the final "interrupted" line,
  // and exits 1.
  EXPECT_TRUE(r.err.ends_with("verification ver-1 is still running; read it with:\n"
                              "  ostrelctl boundaries health --verification-id ver-1\n"
                              "ostrelctl: interrupted\n"))
      << r.err;
}

}  // namespace
}  // namespace ostrel::main
