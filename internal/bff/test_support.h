// Shared by this module's tests: a client wired to the loopback account fake
// with a fake clock, a fixed token and a debug log that the test can read.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/bff/client.h"
#include "internal/platform/context/context.h"
#include "internal/platform/log/log.h"
#include "testing/fake_account.h"
#include "testing/support.h"

namespace ostrel::bff::testsupport {

namespace context = platform::context;
using ostrel::testing::Answer;
using ostrel::testing::FakeAccount;
using ostrel::testing::ScopedEnv;

// The proxy and trust variables of the surrounding environment must not reach these tests.
struct CleanNetworkEnv {
  ScopedEnv a{"HTTP_PROXY", std::nullopt}, b{"http_proxy", std::nullopt}, c{"HTTPS_PROXY", std::nullopt},
      d{"https_proxy", std::nullopt}, e{"NO_PROXY", std::nullopt}, f{"no_proxy", std::nullopt},
      g{"SSL_CERT_FILE", std::nullopt}, h{"SSL_CERT_DIR", std::nullopt};
};

class StaticTokens : public TokenSource {
 public:
  Result<std::string> Token(const Context&) override {
    ++calls;
    if (failure) return errors::Fail(failure);
    return token;
  }
  std::string token = "test-token";
  errors::Error failure;
  std::atomic<int> calls{0};
};

// Collects log lines.
struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  std::shared_ptr<platform::log::Logger> logger() {
    return std::make_shared<platform::log::Logger>(platform::log::Level::Debug, [this](std::string_view l) {
      std::lock_guard g(mu);
      lines.emplace_back(l);
    });
  }
  std::vector<std::string> matching(std::string_view needle) {
    std::lock_guard g(mu);
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
};

// A clock that cancels a context the first time anything sleeps on it.
class CancelOnSleep : public context::FakeClock {
 public:
  explicit CancelOnSleep(const context::Context* target) : target_(target) {}
  errors::Status Sleep(const context::Context& ctx, context::Duration d) override {
    target_->Cancel();
    return FakeClock::Sleep(ctx, d);
  }

 private:
  const context::Context* target_;
};

// The jitter at its top: every wait is the whole doubled step.
inline std::int64_t topJitter(std::int64_t max) { return max; }
inline std::int64_t noJitter(std::int64_t) { return 0; }

class ClientFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.ExpectUserAgent("ostrelctl/1.2.3");
    client = make(3);
  }
  void TearDown() override {
    for (const auto& v : fake.Violations()) ADD_FAILURE() << "request broke the API rules: " << v;
  }

  std::shared_ptr<Client> make(int maxRetries, RandomSource random = topJitter,
                               std::shared_ptr<platform::http::Transport> transport = nullptr) {
    Config cfg;
    cfg.Transport = std::move(transport);
    cfg.BaseURL = fake.BaseURL();
    cfg.Timeout = std::chrono::seconds(300);
    cfg.TokenSource = tokens;
    cfg.Logger = log.logger();
    cfg.MaxRetries = maxRetries;
    cfg.UserAgent = "ostrelctl/1.2.3";
    cfg.Random = std::move(random);
    auto c = NewClient(cfg);
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return *c;
  }

  std::string url(const std::string& path) const { return fake.BaseURL() + path; }

  CleanNetworkEnv env;
  FakeAccount fake;
  context::FakeClock clock;
  context::Context ctx = context::Context().WithClock(clock);
  std::shared_ptr<StaticTokens> tokens = std::make_shared<StaticTokens>();
  LogLines log;
  std::shared_ptr<Client> client;
};

}  // namespace ostrel::bff::testsupport
