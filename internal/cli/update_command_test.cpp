/*
 * Drives updateWith and updateAction against a fake release server, with PATH, TMPDIR and the
 * distribution URL redirected into a temporary directory. SetUp publishes a 1.4.0 archive, names
 * it on the channel and installs a dummy executable holding "old". Each Run builds a fresh command
 * with captured streams and reports the status with both texts. The tests cover check mode's exit
 * by availability, installing a newer or pinned release, a tampered download, a development build,
 * and the build version used by the action itself.
 */
#include "internal/cli/update_command.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "internal/app/app.h"
#include "testing/fake_releases.h"
#include "testing/support.h"

namespace ostrel::cli {
namespace {

using ostrel::testing::FakeReleases;
using ostrel::testing::ScopedEnv;
using ostrel::testing::TempDir;

// The whole file is read in binary, so the tests can compare the dummy executable's exact bytes.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct Outcome {
  errors::Status status;
  std::string out;
  std::string err;
};

// The update action on a release server on loopback, replacing a dummy
// executable in a temporary directory; no cosign on PATH.
class UpdateCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The dummy executable, written with owner-only permissions, is what every update in these
    // tests replaces.
    installed_ = dir_.Write("bin/ostrelctl", "old", 0700);
    std::filesystem::create_directories(dir_.path() + "/path");
    std::filesystem::create_directories(dir_.path() + "/tmp");
    // Each override is held in env_, so it lasts as long as the fixture does.
    env_.push_back(std::make_unique<ScopedEnv>("OSTREL_DIST_URL", srv_.URL()));
    env_.push_back(std::make_unique<ScopedEnv>("PATH", dir_.path() + "/path"));
    env_.push_back(std::make_unique<ScopedEnv>("TMPDIR", dir_.path() + "/tmp"));
    // The published archive holds one file, ostrelctl, whose content "new 1.4.0" shows after an
    // install which release landed.
    archive_ = ostrel::testing::TarGz({{"ostrelctl", "new 1.4.0"}});
    srv_.Publish("1.4.0", selfupdate::archiveName("1.4.0"), archive_);
    srv_.SetChannel("1.4.0\n");
  }

  Outcome Run(bool check, const std::string& version, config::OutputMode mode, const std::string& current) {
    Command cmd("update", "Update ostrelctl");
    render::StringStream out, err;
    cmd.SetIO(out, err);
    selfupdate::Options opts;
    // execPath makes the update replace the dummy file rather than the running test program.
    opts.execPath = installed_;
    Outcome o;
    o.status = updateWith(cmd, check, version, mode, current, opts);
    o.out = out.str();
    o.err = err.str();
    return o;
  }

  FakeReleases srv_;
  TempDir dir_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::string installed_;
  std::string archive_;
};

TEST_F(UpdateCommandTest, CheckRendersTheStatusAndExitsByAvailability) {
  struct Case {
    const char* what;
    std::string current;
    config::OutputMode mode;
    std::string wantOut;
    bool wantAvailable;
  };
  const Case cases[] = {
      {"newer", "1.3.0", config::OutputMode::Text, "Update available: 1.3.0 -> 1.4.0. Run `ostrelctl update`.\n", true},
      {"current", "1.4.0", config::OutputMode::Text, "Already on the current release (1.4.0).\n", false},
      {"newer, json", "1.3.0", config::OutputMode::JSON,
       "{\n  \"current\": \"1.3.0\",\n  \"latest\": \"1.4.0\",\n  \"updateAvailable\": true,\n  \"updated\": false,\n"
       "  \"signatureVerified\": false\n}\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case checks with no pinned version; only the current version and output mode change.
    Outcome o = Run(true, "", c.mode, c.current);
    EXPECT_EQ(o.out, c.wantOut);
    EXPECT_EQ(o.err, "");
    if (c.wantAvailable) {
      ASSERT_FALSE(o.status);
      EXPECT_TRUE(o.status.error().SameAs(selfupdate::ErrUpdateAvailable));
    } else {
      EXPECT_TRUE(o.status) << o.status.error().Text();
    }
    // Check mode never touches the installed file, whether or not an update exists.
    EXPECT_EQ(readFile(installed_), "old");
  }
}

TEST_F(UpdateCommandTest, WithoutCheckANewerReleaseIsInstalled) {
  Outcome o = Run(false, "", config::OutputMode::Text, "1.3.0");
  ASSERT_TRUE(o.status) << o.status.error().Text();
  // The rendered path is the canonical path, so the expected text is built from it.
  const std::string real = std::filesystem::canonical(installed_).string();
  // Without a signature tool the install succeeds but reports "checksum only" and writes the
  // warning to standard error.
  EXPECT_EQ(o.out, "Updated to 1.4.0 (checksum only): " + real + "\n");
  EXPECT_EQ(o.err,
            "warning: no cosign on PATH — the signature was NOT verified.\n"
            "  The checksum came from the same server as the download, so it proves\n"
            "  it was not corrupted, not that it is genuine.\n");
  EXPECT_EQ(readFile(installed_), "new 1.4.0");

  // A pinned version installs even over a development build.
  srv_.Publish("1.2.0", selfupdate::archiveName("1.2.0"), ostrel::testing::TarGz({{"ostrelctl", "new 1.2.0"}}));
  // A pinned 1.2.0, older than the channel's 1.4.0, is still installed from a development build,
  // and the JSON output reports it as updated.
  o = Run(false, "1.2.0", config::OutputMode::JSON, "0.1.0-dev");
  ASSERT_TRUE(o.status) << o.status.error().Text();
  EXPECT_EQ(o.out, "{\n  \"current\": \"0.1.0-dev\",\n  \"latest\": \"1.2.0\",\n  \"updateAvailable\": true,\n"
                   "  \"updated\": true,\n  \"signatureVerified\": false,\n  \"path\": \"" + real + "\"\n}\n");
  EXPECT_EQ(readFile(installed_), "new 1.2.0");
}

TEST_F(UpdateCommandTest, AFailureIsReturnedAsTheSelfUpdateReportsIt) {
  // Bytes appended to the served archive make the checksum fail, so nothing is printed on standard
  // output and the dummy keeps "old".
  srv_.Answer("/releases/v1.4.0/" + selfupdate::archiveName("1.4.0"),
              ostrel::testing::Answer::Raw(200, archive_ + "tampered", "application/gzip"));
  Outcome o = Run(false, "", config::OutputMode::Text, "1.3.0");
  ASSERT_FALSE(o.status);
  EXPECT_TRUE(errors::Is(o.status.error(), selfupdate::ErrChecksum));
  EXPECT_TRUE(o.status.error().Text().starts_with("selfupdate: download failed verification: checksum: checksum "
                                                  "mismatch for " + selfupdate::archiveName("1.4.0")));
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(readFile(installed_), "old");

  // A check from a development version fails with ErrDevelopmentBuild before anything is rendered.
  o = Run(true, "", config::OutputMode::Text, "0.1.0-dev");
  ASSERT_FALSE(o.status);
  EXPECT_TRUE(errors::Is(o.status.error(), selfupdate::ErrDevelopmentBuild));
  EXPECT_EQ(o.out, "");
}

// The action itself runs on the program's own build version; it must never
// replace the test program, so the channel names that very version.
TEST_F(UpdateCommandTest, TheActionUsesTheBuildVersion) {
  const std::string build(app::buildVersion);
  // With the channel naming the build version, a check finds nothing newer, so the test program is
  // not replaced.
  srv_.SetChannel(build);
  srv_.ClearRequests();
  Command cmd("update", "Update ostrelctl");
  render::StringStream out, err;
  cmd.SetIO(out, err);
  auto st = updateAction(cmd, true, "", config::OutputMode::Text);
  // The expected outcome depends on whether this build's version is a valid release version.
  if (selfupdate::ValidVersion(build)) {
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(out.str(), "Already on the current release (" + build + ").\n");
    ASSERT_FALSE(srv_.Requests().empty());
    // The first request identifies itself as "ostrelctl/" plus the build version.
    EXPECT_EQ(srv_.Requests().front().Header("User-Agent"), "ostrelctl/" + build);
  } else {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "selfupdate: development builds are not distributed here: this is " + build);
    // For a development build, no request reaches the server at all.
    EXPECT_TRUE(srv_.Paths().empty());
  }
}

}  // namespace
}  // namespace ostrel::cli
