/*
 * Tests that log levels are read as the settings accept them, that an unknown level is refused,
 * that New keeps the settings and names the step that failed, and that the build version is set.
 */
#include "internal/app/app.h"

#include <gtest/gtest.h>

namespace ostrel::app {
namespace {

TEST(NewLogger, LevelsAsTheSettingsAcceptThem) {
  struct Case {
    const char* level;
    platform::log::Level probe;
    bool enabled;
  };
  // An empty level enables warn but not info. Offsets shift the threshold: "info-4" enables debug,
  // and "warn+4" enables error.
  const Case cases[] = {
      {"", platform::log::Level::Warn, true},   {"", platform::log::Level::Info, false},
      {"DEBUG", platform::log::Level::Debug, true}, {"info-4", platform::log::Level::Debug, true},
      {"error", platform::log::Level::Warn, false}, {"warn+4", platform::log::Level::Error, true},
  };
  for (const auto& c : cases) {
    auto l = newLogger(c.level);
    ASSERT_TRUE(l) << c.level;
    EXPECT_EQ((*l)->Enabled(c.probe), c.enabled) << c.level;
  }
}

TEST(NewLogger, RefusesAnUnknownLevel) {
  auto l = newLogger("loud");
  ASSERT_FALSE(l);
  // The check requires the error text to begin with the quoted level name, followed by a colon.
  EXPECT_EQ(l.error().Text().rfind("log level \"loud\": ", 0), 0u) << l.error().Text();
}

// The settings here are made up; New succeeds with them because building reaches neither the
// network nor the tree.
TEST(New, KeepsTheSettingsAndReportsTheFailedStep) {
  config::Config cfg;
  cfg.Env = "eu";
  cfg.Account = "org_1";
  cfg.BaseURL = "https://api.eu.ostrel.example/v1-beta";
  cfg.Root = ".";
  cfg.Auth = {.Auth0Domain = "ostrel.eu.auth0.example", .Auth0Audience = "aud", .ClientID = "id",
              .ClientSecret = "secret", .Account = "org_1"};
  auto a = New(cfg);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->Cfg.Account, "org_1");
  ASSERT_TRUE(a->Log);
  ASSERT_TRUE(a->Sync);

  // Clearing only the secret makes the token source step fail while the logger step still passes.
  config::Config noSecret = cfg;
  noSecret.Auth.ClientSecret.clear();
  auto tokenless = New(noSecret);
  ASSERT_FALSE(tokenless);
  EXPECT_TRUE(tokenless.error().Text().starts_with("failed to build token source: ")) << tokenless.error().Text();

  // A bad level fails at the very first step, before the token source is built.
  cfg.LogLevel = "nonsense";
  auto bad = New(cfg);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("failed to build logger: log level \"nonsense\": ", 0), 0u) << bad.error().Text();
}

TEST(BuildVersion, IsFixedAtBuildTime) { EXPECT_FALSE(buildVersion.empty()); }

}  // namespace
}  // namespace ostrel::app
