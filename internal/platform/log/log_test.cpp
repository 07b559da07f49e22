/*
 * Tests the exact text of formatted records and level parsing. A fixed clock and a capturing sink
 * make the output exact.
 */
#include "internal/platform/log/log.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace ostrel::platform::log {
namespace {

using namespace std::chrono_literals;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pins the time zone to UTC so appendTime prints the offset as Z whatever the host zone is.
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(LogTest, RecordsAreKeyValueLinesQuotedWhenNeeded) {
  std::string out;
  std::chrono::system_clock::time_point t{std::chrono::sys_days(std::chrono::year(2026) / 12 / 12)};
  t += 14h + 17min + 47s + 123ms;
  Logger lg(Level::Info, [&](std::string_view s) { out += s; }, [&] { return t; });
  lg.Debug("hidden");
  // The Debug record above falls below the Info minimum and writes nothing. Here 1500ms becomes
  // "1.5s" through FormatDuration, and the empty value gets quotes.
  lg.Info("pull: done", {{"files", 3}, {"dir", "/tmp/a b"}, {"elapsed", 1500ms}, {"ok", true}, {"empty", ""}});
  // Shows three cases: = forces quotes, the ESC byte becomes \x1b inside quotes, and the backslash
  // in C:\x leaves the value bare.
  lg.Warn("x", {{"k", "a=b"}, {"ctl", "a\x1b"}, {"path", "C:\\x"}});
  EXPECT_EQ(out,
            "time=2026-12-12T14:17:47.123Z level=INFO msg=\"pull: done\" files=3 dir=\"/tmp/a b\" elapsed=1.5s "
            "ok=true empty=\"\"\n"
            "time=2026-12-12T14:17:47.123Z level=WARN msg=x k=\"a=b\" ctl=\"a\\x1b\" path=C:\\x\n");
}

TEST_F(LogTest, LevelsParseInAnyCaseAndDiscardWritesNothing) {
  EXPECT_EQ(ParseLevel("DeBuG"), Level::Debug);
  EXPECT_EQ(ParseLevel("warn"), Level::Warn);
  EXPECT_EQ(ParseLevel("ERROR"), Level::Error);
  EXPECT_EQ(ParseLevel("warning"), std::nullopt);
  EXPECT_FALSE(Logger::Discard()->Enabled(Level::Error));
}

}  // namespace
}  // namespace ostrel::platform::log
