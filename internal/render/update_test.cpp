/*
 * Checks the self-update outcome rendering. Each text case gets exactly one line from one write.
 * JSON keeps its written key order and drops an empty path. Both modes return the stream's write
 * error. The Status initialisers run current, latest, available, updated, verified, path.
 */
#include "internal/render/update.h"
#include "internal/render/render_testing.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace ostrel::render {
namespace {

using selfupdate::Status;

// Several cases set more than one flag; for example, "updated by checksum" also has available set,
// yet only the first matching line is printed.
TEST(UpdateStatus, TextIsTheFirstLineThatApplies) {
  struct Case {
    const char* what;
    Status s;
    std::string want;
  };
  const Case cases[] = {
      {"updated, verified",
       {"1.3.0", "1.4.0", true, true, true, "/usr/local/bin/ostrelctl"},
       "Updated to 1.4.0 (signature verified): /usr/local/bin/ostrelctl\n"},
      {"updated by checksum",
       {"1.3.0", "1.4.0", true, true, false, "/opt/o/ostrelctl"},
       "Updated to 1.4.0 (checksum only): /opt/o/ostrelctl\n"},
      {"available",
       {"1.3.0", "1.4.0", true, false, false, ""},
       "Update available: 1.3.0 -> 1.4.0. Run `ostrelctl update`.\n"},
      {"current", {"1.4.0", "1.4.0", false, false, false, ""}, "Already on the current release (1.4.0).\n"},
      // Printed as they are: no sanitising of versions or the path.
      {"path unchanged",
       {"1.3.0", "1.4.0", true, true, false, "/tmp/a\tb"},
       "Updated to 1.4.0 (checksum only): /tmp/a\tb\n"},
  };
  for (const auto& c : cases) {
    StringStream out;
    ASSERT_TRUE(UpdateStatus(out, OutputMode::Text, c.s)) << c.what;
    EXPECT_EQ(out.str(), c.want) << c.what;
    // The single write matters to a stream that takes each write as a unit.
    EXPECT_EQ(out.writes(), 1) << c.what;
  }
}

TEST(UpdateStatus, JsonIsTheRecordInItsOwnFieldOrder) {
  StringStream updated;
  ASSERT_TRUE(UpdateStatus(updated, OutputMode::JSON, {"1.3.0", "1.4.0", true, true, true, "/usr/local/bin/ostrelctl"}));
  EXPECT_EQ(updated.str(),
            "{\n"
            "  \"current\": \"1.3.0\",\n"
            "  \"latest\": \"1.4.0\",\n"
            "  \"updateAvailable\": true,\n"
            "  \"updated\": true,\n"
            "  \"signatureVerified\": true,\n"
            "  \"path\": \"/usr/local/bin/ostrelctl\"\n"
            "}\n");

  StringStream current;
  // With an empty path, "signatureVerified" is the last key and no "path" line follows.
  ASSERT_TRUE(UpdateStatus(current, OutputMode::JSON, {"1.4.0", "1.4.0", false, false, false, ""}));
  EXPECT_EQ(current.str(),
            "{\n"
            "  \"current\": \"1.4.0\",\n"
            "  \"latest\": \"1.4.0\",\n"
            "  \"updateAvailable\": false,\n"
            "  \"updated\": false,\n"
            "  \"signatureVerified\": false\n"
            "}\n");

  StringStream escaped;
  ASSERT_TRUE(UpdateStatus(escaped, OutputMode::JSON, {"1.3.0", "1.4.0", true, true, false, "/a<b>&c"}));
  EXPECT_NE(escaped.str().find("\"path\": \"/a\\u003cb\\u003e\\u0026c\""), std::string::npos) << escaped.str();
}

// The "available" status is used so that both modes have something to write before the stream
// fails.
TEST(UpdateStatus, ReportsItsWriteFailure) {
  for (auto [name, mode] : {std::pair{"text", OutputMode::Text}, std::pair{"json", OutputMode::JSON}}) {
    FailingStream out;
    auto st = UpdateStatus(out, mode, {"1.3.0", "1.4.0", true, false, false, ""});
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().Text(), "write /dev/stdout: broken pipe");
  }
}

}  // namespace
}  // namespace ostrel::render
