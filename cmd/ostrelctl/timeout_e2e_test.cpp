// Answers that stop arriving and answers that are not HTTP, end to end: the
// built binary against a loopback server that writes whatever bytes the test
// gives, with the development service's sign-in in front.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>
#include <string>
#include <vector>

#include "testing/dev_service.h"
#include "testing/raw_server.h"
#include "testing/run.h"
#include "testing/support.h"

namespace ostrel::main {
namespace {

using ostrel::testing::RawServer;
using ostrel::testing::RunResult;

class RawAnswers : public ::testing::Test {
 protected:
  ~RawAnswers() override {
    raw_.Release();
    svc_.Signin().Release();
  }

  ostrel::testing::RunOptions Options() const {
    ostrel::testing::RunOptions opts;
    opts.dir = dir_.path();
    opts.env = svc_.Env();
    opts.env.emplace_back("OSTREL_BASE_URL", raw_.URL() + "/v1-beta");
    return opts;
  }
  RunResult Run(const std::vector<std::string>& args) const {
    return ostrel::testing::Run(OSTRELCTL_BINARY, args, Options());
  }

  ostrel::testing::DevService svc_;
  RawServer raw_;
  ostrel::testing::TempDir dir_;
};

TEST_F(RawAnswers, AnAnswerThatIsNotHTTPSaysSo) {
  static const char garbage[] = "\x00\xff\xfe garbage \x01\x02";
  const std::string cases[] = {"hello\r\n\r\n", std::string(garbage, sizeof garbage - 1)};
  for (const auto& bytes : cases) {
    RawServer raw;
    raw.SetDefault({bytes, false});
    auto opts = Options();
    opts.env.emplace_back("OSTREL_BASE_URL", raw.URL() + "/v1-beta");
    RunResult r = ostrel::testing::Run(OSTRELCTL_BINARY, {"boundaries", "pull", "--force"}, opts);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "ostrelctl: could not connect; check your network, proxy and certificate trust: read tcp 127.0.0.1:" +
                         std::to_string(raw.Port()) + ": the server's answer is not valid HTTP\n")
        << r.err;
    // A transport failure: repeated like any other.
    EXPECT_EQ(raw.Requests().size(), 4u);
  }
}

TEST_F(RawAnswers, CtrlCWhileTheBodyArrivesReadsInterrupted) {
  std::promise<void> holding;
  raw_.OnHold([&] { holding.set_value(); });
  raw_.Push(RawServer::StallInBody(R"({"hashVersion":1,"boundaries":[)", 4000));
  ostrel::testing::Process p(OSTRELCTL_BINARY, {"boundaries", "pull", "--force"}, Options());
  ASSERT_EQ(holding.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  p.Signal(SIGINT);
  RunResult r = p.Wait();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "ostrelctl: interrupted\n");
}

constexpr const char* kTimeoutLine =
    "ostrelctl: the request took too long; try again, or split the work into smaller runs\n";
constexpr const char* kStillRunning =
    "verification ver-1 is still running; read it with:\n"
    "  ostrelctl boundaries health --verification-id ver-1\n";
const std::string kRunning =
    R"({"verificationId":"ver-1","state":"running","hashVersion":1,"baseVersion":"rev-1","findings":[],)"
    R"("nextPageToken":"","truncated":false,"error":null})";

// The health command's polls run under the wait budget, so a short --wait is
// a short deadline for the read that follows the first one.
TEST_F(RawAnswers, ABodyThatStopsArrivingPastTheDeadlineIsATimeout) {
  raw_.Push(RawServer::HTTP(200, kRunning));
  raw_.Push(RawServer::StallInBody(R"({"verificationId":"ver-1","state":)", 4000));
  RunResult r = Run({"boundaries", "health", "--verification-id", "ver-1", "--wait", "2s"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.err.ends_with(std::string(kStillRunning) + kTimeoutLine)) << r.err;
  EXPECT_EQ(raw_.Requests().size(), 2u);
}

TEST_F(RawAnswers, ATokenAnswerThatStopsArrivingPastTheDeadlineIsATimeout) {
  // A grant that is stale at once, so that the poll asks for a new token,
  // whose answer then stops in its body.
  svc_.Signin().Push(ostrel::testing::FakeSignin::Grant("short-lived", 1));
  svc_.Signin().Push(ostrel::testing::Answer::HangInBody(R"({"access_token":"tok",)", 400));
  raw_.Push(RawServer::HTTP(200, kRunning));
  RunResult r = Run({"boundaries", "health", "--verification-id", "ver-1", "--wait", "2s"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.err.ends_with(std::string(kStillRunning) + kTimeoutLine)) << r.err;
  EXPECT_EQ(raw_.Requests().size(), 1u);
  EXPECT_EQ(svc_.Signin().Requests().size(), 2u);
}

}  // namespace
}  // namespace ostrel::main
