// `update` run as a user would: a copy of the built program in a temporary
// directory replaces itself from a release server on loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/app/app.h"
#include "internal/selfupdate/selfupdate.h"
#include "testing/fake_releases.h"
#include "testing/run.h"
#include "testing/support.h"
#include "testing/unprivileged.h"

#ifndef OSTRELCTL_BINARY
#error "OSTRELCTL_BINARY must name the built ostrelctl"
#endif

namespace ostrel::main {
namespace {

using ostrel::testing::Answer;
using ostrel::testing::FakeReleases;
using ostrel::testing::RunOptions;
using ostrel::testing::RunResult;
using ostrel::testing::TarGz;
using ostrel::testing::TempDir;

// Reads the file's bytes unchanged (binary mode), so comparing against original_ catches any
// change to the copy, even a single byte.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The exact standard error text expected whenever an update reaches the signature step, because
// Run puts only the empty path/ directory on PATH and so no cosign can be found.
const char* const kWarning =
    "warning: no cosign on PATH — the signature was NOT verified.\n"
    "  The checksum came from the same server as the download, so it proves\n"
    "  it was not corrupted, not that it is genuine.\n";

// Every test gets a fresh temporary directory with bin/ holding the copy to update, path/ as the
// only PATH entry and tmp/ as TMPDIR, plus a release server that publishes 0.2.0 on its channel.
class UpdateBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() + "/bin");
    std::filesystem::create_directories(dir_.path() + "/path");
    std::filesystem::create_directories(dir_.path() + "/tmp");
    copy_ = dir_.path() + "/bin/ostrelctl";
    // The copy, not the built program, is what gets replaced, so the build output stays the same
    // for every test.
    std::filesystem::copy_file(OSTRELCTL_BINARY, copy_);
    // Kept so that the failure tests can check that the copy's bytes did not change.
    original_ = readFile(copy_);
    // The released program is a shell script that prints a marker, so running the replaced file
    // shows which bytes were installed.
    archive_ = TarGz({{"ostrelctl", "#!/bin/sh\necho replaced 0.2.0\n"}});
    srv_.Publish("0.2.0", selfupdate::archiveName("0.2.0"), archive_);
    srv_.SetChannel("0.2.0\n");
  }

  // Runs the copy with no cosign on PATH and the release server on OSTREL_DIST_URL.
  RunResult Run(const std::vector<std::string>& args) {
    // Requests from earlier runs are cleared, so checks on the server's traffic see only this run.
    srv_.ClearRequests();
    RunOptions o;
    o.dir = dir_.path();
    // Only these three variables are passed, so no cosign can be reached through PATH, and the
    // program's temporary files land where the test can inspect them.
    o.env = {{"OSTREL_DIST_URL", srv_.URL()}, {"PATH", dir_.path() + "/path"}, {"TMPDIR", dir_.path() + "/tmp"}};
    return ostrel::testing::Run(copy_, args, o);
  }

  // The server path of the 0.2.0 archive; the failure cases override the answer at this path.
  std::string ArchivePath() const { return "/releases/v0.2.0/" + selfupdate::archiveName("0.2.0"); }

  FakeReleases srv_;
  TempDir dir_;
  std::string copy_;
  std::string original_;
  std::string archive_;
};

TEST_F(UpdateBinary, APinnedReleaseReplacesTheProgram) {
  RunResult r = Run({"update", "--version", "0.2.0"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The program is expected to report the copy's canonical path, with any symlinks in the
  // temporary directory resolved.
  const std::string real = std::filesystem::canonical(copy_).string();
  EXPECT_EQ(r.out, "Updated to 0.2.0 (checksum only): " + real + "\n");
  EXPECT_EQ(r.err, kWarning);
  // Masking with perms::all drops the file-type bits, so only the mode of the installed file,
  // 0755, is compared.
  EXPECT_EQ(std::filesystem::status(copy_).permissions() & std::filesystem::perms::all,
            static_cast<std::filesystem::perms>(0755));
  // Running the replaced file with no arguments must print the script's marker, which proves that
  // the archive's ostrelctl was installed.
  RunResult replaced = ostrel::testing::Run(copy_, {});
  EXPECT_EQ(replaced.out, "replaced 0.2.0\n");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path() + "/bin")) {
    left.push_back(e.path().filename().string());
  }
  // Only ostrelctl is left in bin/, so no staging or backup file is left next to it.
  EXPECT_EQ(left, std::vector<std::string>{"ostrelctl"});
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path() + "/tmp"));
  // Every request, whatever its path, must carry a User-Agent made from the running build's
  // version.
  for (const auto& req : srv_.Requests()) {
    EXPECT_EQ(req.Header("User-Agent"), "ostrelctl/" + std::string(app::buildVersion));
  }
}

TEST_F(UpdateBinary, JsonModeWritesTheStatusDocument) {
  RunResult r = Run({"update", "--version", "0.2.0", "--output", "json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string real = std::filesystem::canonical(copy_).string();
  // The status document has a two-space indent; current is this build's own version, and
  // signatureVerified is false because no cosign was found.
  EXPECT_EQ(r.out, "{\n  \"current\": \"" + std::string(app::buildVersion) +
                       "\",\n  \"latest\": \"0.2.0\",\n  \"updateAvailable\": true,\n  \"updated\": true,\n"
                       "  \"signatureVerified\": false,\n  \"path\": \"" + real + "\"\n}\n");
  EXPECT_EQ(r.err, kWarning);
}

TEST_F(UpdateBinary, FailuresLeaveTheProgramAsItWas) {
  const std::string prefix = "/releases/v0.2.0/";
  struct Case {
    const char* what;
    std::function<void()> setup;
    bool warned;  // the signature step was reached
    std::string wantErr;
  };
  // The cases are: no checksums.txt, an archive with one byte appended so its digest differs, a
  // checksums file with no line for the archive, a published archive that is not gzip, and an
  // answer that carries only the first 10 bytes of the archive along with its full size.
  const Case cases[] = {
      {"no release",
       [&] { srv_.Remove(prefix + "checksums.txt"); }, false,
       "ostrelctl: could not find a release to update to; check your network and try again\n"},
      {"a checksum mismatch",
       [&] { srv_.Answer(ArchivePath(), Answer::Raw(200, archive_ + "x", "application/gzip")); }, true,
       "ostrelctl: the downloaded update did not match its published checksum and was discarded; nothing was "
       "installed\n"},
      {"no checksum line",
       [&] { srv_.Serve(prefix + "checksums.txt", "\n"); }, false,
       "ostrelctl: the downloaded update failed verification and was discarded; nothing was installed\n"},
      {"a broken archive",
       [&] { srv_.Publish("0.2.0", selfupdate::archiveName("0.2.0"), "not gzip"); }, true,
       "ostrelctl: the downloaded update could not be read and was discarded; nothing was installed\n"},
      {"a download cut short",
       [&] { srv_.Answer(ArchivePath(), Answer::Truncate(archive_.substr(0, 10), archive_.size())); }, true,
       "ostrelctl: the update download did not finish; nothing was installed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The good archive is published again before each case applies its own change.
    srv_.Publish("0.2.0", selfupdate::archiveName("0.2.0"), archive_);
    c.setup();
    RunResult r = Run({"update", "--version", "0.2.0"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    // The warning is expected only in the cases that reach the signature step, and it comes before
    // the error line.
    EXPECT_EQ(r.err, (c.warned ? std::string(kWarning) : std::string()) + c.wantErr);
    EXPECT_EQ(readFile(copy_), original_);
  }
}

TEST_F(UpdateBinary, CheckAndVersionTogetherContactNothing) {
  RunResult r = Run({"update", "--check", "--version", "0.2.0"});
  // Exit code 2 marks a usage error, and an empty Paths() shows that the flags were rejected
  // before any request was made.
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "ostrelctl: usage error: --check and --version cannot be combined\n");
  EXPECT_TRUE(srv_.Paths().empty());
}

TEST_F(UpdateBinary, ADevelopmentBuildIsNotReplacedFromTheChannel) {
  // A build whose version is a valid release version skips this test, so only development builds
  // are checked.
  if (selfupdate::ValidVersion(app::buildVersion)) GTEST_SKIP() << "this build is a release";
  for (const auto& args : std::vector<std::vector<std::string>>{{"update"}, {"update", "--check"}}) {
    RunResult r = Run(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ostrelctl: development builds are not distributed here: this is " +
                         std::string(app::buildVersion) +
                         "\nhint: development builds come from the edge GitHub prerelease, not "
                         "releases.ostrel.example\n");
    EXPECT_TRUE(srv_.Paths().empty());
    EXPECT_EQ(readFile(copy_), original_);
  }
}

TEST_F(UpdateBinary, AnUnwritableDirectoryGetsTheReinstallHint) {
  // With only read and execute for its owner, bin/ gets no new file, so the copy cannot be
  // replaced there.
  std::filesystem::permissions(dir_.path() + "/bin",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  srv_.ClearRequests();
  // The lambda packs the exit code, standard output and standard error into one newline-separated
  // string; got holds an error when the run as an unprivileged user cannot be arranged.
  auto got = ostrel::testing::AsUnprivilegedUser({dir_.path()}, [&] {
    RunResult r = Run({"update", "--version", "0.2.0"});
    return std::to_string(r.exitCode) + "\n" + r.out + "\n" + r.err;
  });
  // The write permission is given back before any skip or assertion, so the temporary directory
  // stays removable afterwards.
  std::filesystem::permissions(dir_.path() + "/bin", std::filesystem::perms::owner_all);
  if (!got) GTEST_SKIP() << got.error();
  const std::string bin = std::filesystem::canonical(dir_.path() + "/bin").string();
  // exit code, standard output (empty), standard error
  EXPECT_TRUE(got->starts_with("1\n\nostrelctl: cannot replace the installed binary: " + bin + ": open ")) << *got;
  EXPECT_TRUE(got->ends_with(
      ".tmp: permission denied\nhint: re-run with sudo, or reinstall into a writable directory with `--dir`\n"))
      << *got;
  // No request reached the server, so the unwritable directory is detected before anything is
  // downloaded.
  EXPECT_EQ(srv_.Paths().size(), 0u);
  EXPECT_EQ(readFile(copy_), original_);
}

}  // namespace
}  // namespace ostrel::main
