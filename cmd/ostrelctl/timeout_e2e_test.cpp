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

}  // namespace
}  // namespace ostrel::main
