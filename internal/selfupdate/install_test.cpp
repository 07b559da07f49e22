// A whole run: the development-build rule, check-only runs and the
// replacement of an installed dummy executable in a temporary directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/selfupdate/selfupdate.h"
#include "internal/selfupdate/selfupdate_testing.h"
#include "testing/faulty_fs.h"
#include "testing/unprivileged.h"

namespace ostrel::selfupdate {
namespace {

using namespace testsupport;
namespace fs = platform::fs;

// Every test runs through RunWith, which forgets earlier requests first, so srv_.Paths() and
// srv_.Requests() describe only the latest run.
class RunTest : public ReleaseFixture {
 protected:
  // Builds a fresh Updater from o on each call, so options set in one case never carry into the
  // next. current is the version the run treats as running.
  errors::Result<Status> RunWith(Options o, const std::string& current) {
    srv_.ClearRequests();
    Updater u = New(std::move(o));
    return u.Run(context::Context(), current);
  }
  errors::Result<Status> RunWith(const std::string& current) { return RunWith(Opts(), current); }

  // The installed file is as it was and nothing was staged beside it.
  void ExpectUntouched() {
    // 0700 is the dummy's starting mode. An update leaves 0755, so an unchanged mode and content
    // mean no replacement took place.
    EXPECT_EQ(readFile(installed_), kOldBinary);
    EXPECT_EQ(modeOf(installed_), 0700u);
    // Only the executable may remain in bin; a leftover staging file would show up here.
    EXPECT_EQ(listDir(dir_.path() + "/bin"), std::vector<std::string>{"ostrelctl"});
    // tmp() must be empty as well, so no archive or verification directory was left behind.
    EXPECT_TRUE(listDir(tmp()).empty());
  }
};

// Versions are compared as plain strings: any difference from the running version counts as
// available, so 1.10.0 against a 1.4.0 channel is an update. Latest is 1.4.0 in every case, and
// none of these runs installs anything.
TEST_F(RunTest, CheckOnlyComparesVersionsAsTexts) {
  PublishRelease("1.4.0");
  struct Case {
    const char* what;
    std::string current;
    std::string channel;  // empty: pinned
    std::string pinned;
    bool check;
    bool wantAvailable;
    std::vector<std::string> wantPaths;
  };
  // A check, or a channel run with nothing to install, fetches the channel file and nothing more.
  const std::vector<std::string> channelOnly = {"/channels/stable.txt"};
  // Pinned cases expect no request at all: the version comes from Options.Version, and a check or
  // an equal version stops before any release file is fetched.
  const Case cases[] = {
      {"a newer release", "1.3.9", "1.4.0\n", "", true, true, channelOnly},
      {"the running release", "1.4.0", "1.4.0\n", "", true, false, channelOnly},
      {"the running release, without --check", "1.4.0", "1.4.0\n", "", false, false, channelOnly},
      {"an older release counts as an update", "1.10.0", "1.4.0\n", "", true, true, channelOnly},
      {"pinned to the running release", "1.4.0", "", "1.4.0", false, false, {}},
      {"pinned to another release", "1.3.0", "", "1.4.0", true, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    srv_.SetChannel(c.channel);
    Options o = Opts();
    o.Version = c.pinned;
    o.Check = c.check;
    auto got = RunWith(o, c.current);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Current, c.current);
    EXPECT_EQ(got->Latest, "1.4.0");
    EXPECT_EQ(got->Available, c.wantAvailable);
    // Without an install, neither Updated nor Verified is set, and Path stays empty.
    EXPECT_FALSE(got->Updated);
    EXPECT_FALSE(got->Verified);
    EXPECT_EQ(got->Path, "");
    EXPECT_EQ(srv_.Paths(), c.wantPaths);
    // Every request made carries "ostrelctl/" plus the running version as its User-Agent.
    for (const auto& r : srv_.Requests()) EXPECT_EQ(r.Header("User-Agent"), "ostrelctl/" + c.current);
    ExpectUntouched();
  }
}

// A full update from 1.3.0 to the channel's 1.4.0 without cosign. Content and mode change, the run
// succeeds, and only the warning records that the signature went unchecked.
TEST_F(RunTest, ReplacesTheInstalledExecutable) {
  PublishRelease("1.4.0");
  srv_.SetChannel("1.4.0\n");
  auto got = RunWith("1.3.0");
  ASSERT_TRUE(got) << got.error().Text();
  // Path is reported in canonical form, so the expectation resolves installed_ the same way.
  const std::string real = std::filesystem::canonical(installed_).string();
  EXPECT_EQ(got->Current, "1.3.0");
  EXPECT_EQ(got->Latest, "1.4.0");
  EXPECT_TRUE(got->Available);
  EXPECT_TRUE(got->Updated);
  EXPECT_FALSE(got->Verified);
  EXPECT_EQ(got->Path, real);

  EXPECT_EQ(readFile(installed_), newBinary("1.4.0"));
  EXPECT_EQ(modeOf(installed_), 0755u);
  EXPECT_EQ(listDir(dir_.path() + "/bin"), std::vector<std::string>{"ostrelctl"});
  EXPECT_TRUE(listDir(tmp()).empty());
  EXPECT_TRUE(warn_.text.starts_with("warning: no cosign on PATH — the signature was NOT verified.\n")) << warn_.text;
  const std::string prefix = Prefix("1.4.0");
  // Three requests, in this order: channel, checksums, archive. No bundle is requested, because
  // cosign is absent.
  EXPECT_EQ(srv_.Paths(), (std::vector<std::string>{"/channels/stable.txt", prefix + "checksums.txt",
                                                    prefix + archiveName("1.4.0")}));
  for (const auto& r : srv_.Requests()) EXPECT_EQ(r.Header("User-Agent"), "ostrelctl/1.3.0");
}

// The channel's version is installed even when it is lower than the running one; only equality
// stops an update.
TEST_F(RunTest, AnOlderChannelReleaseIsInstalledToo) {
  PublishRelease("1.2.0");
  srv_.SetChannel("1.2.0");
  auto got = RunWith("1.3.0");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->Updated);
  EXPECT_EQ(readFile(installed_), newBinary("1.2.0"));
}

TEST_F(RunTest, AVerifiedSignatureIsReported) {
  // Publishing with a bundle and making cosign usable leads to Verified and leaves Warn empty.
  PublishRelease("1.4.0", "bundle");
  srv_.SetChannel("1.4.0");
  verifier_->answer = cosignUsable;
  auto got = RunWith("1.3.0");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->Updated);
  EXPECT_TRUE(got->Verified);
  EXPECT_EQ(warn_.text, "");
}

// The update follows the link and replaces its target. The link keeps its relative text and stays
// the only entry in links.
TEST_F(RunTest, AnExecutableReachedThroughALinkIsReplacedWhereItLies) {
  PublishRelease("1.4.0");
  srv_.SetChannel("1.4.0");
  std::filesystem::create_directories(dir_.path() + "/links");
  const std::string link = dir_.path() + "/links/ostrelctl";
  std::filesystem::create_symlink("../bin/ostrelctl", link);
  Options o = Opts();
  o.execPath = link;
  auto got = RunWith(o, "1.3.0");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Path, std::filesystem::canonical(installed_).string());
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(std::filesystem::read_symlink(link).string(), "../bin/ostrelctl");
  EXPECT_EQ(readFile(installed_), newBinary("1.4.0"));
  EXPECT_EQ(listDir(dir_.path() + "/links"), std::vector<std::string>{"ostrelctl"});
}

// Every failure must leave the installed file and bin as they were. Each case starts from no
// release files, the channel at 1.4.0 and cosign absent, then adds only what it needs.
TEST_F(RunTest, AFailedUpdateLeavesTheInstalledExecutableAsItWas) {
  const std::string v = "1.4.0";
  const std::string name = archiveName(v);
  const std::string prefix = Prefix(v);
  const std::string good = TarGz({{"ostrelctl", newBinary(v)}});
  struct Case {
    const char* what;
    std::function<void(Options&)> setup;
    // The sentinel that errors::Is must find in the run's error.
    const errors::Error* value;
  };
  const Case cases[] = {
      {"a checksum mismatch",
       [&](Options&) {
         srv_.Publish(v, name, good);
         // checksums.txt lists the good archive, but different bytes are served for it, so the
         // hash differs.
         srv_.Answer(prefix + name, Answer::Raw(200, TarGz({{"ostrelctl", "evil"}}), "application/gzip"));
       },
       &ErrChecksum},
      {"no checksum line",
       [&](Options&) {
         srv_.Publish(v, name, good);
         // checksums.txt becomes one blank line, so the archive's name is not listed.
         srv_.Serve(prefix + "checksums.txt", "\n");
       },
       &ErrChecksumUnavailable},
      {"an oversized download",
       [&](Options& o) {
         srv_.Publish(v, name, good);
         // One byte below the archive's size, so the download overruns the limit by exactly one
         // byte.
         o.maxBytes = static_cast<std::int64_t>(good.size()) - 1;
       },
       &ErrSizeLimit},
      {"a broken archive",
       [&](Options&) {
         std::string broken = good;
         broken.resize(broken.size() / 2);
         // The halved bytes are what get published, and the case expects the archive error rather
         // than a checksum one.
         srv_.Publish(v, name, broken);
       },
       &ErrArchive},
      {"a download cut short",
       [&](Options&) {
         srv_.Publish(v, name, good);
         // Half the body arrives against the full declared length, so the body ends in error.
         srv_.Answer(prefix + name, Answer::Truncate(good.substr(0, good.size() / 2), good.size()));
       },
       &ErrIncompleteDownload},
      {"a rejected signature",
       [&](Options&) {
         srv_.Publish(v, name, good, "bundle");
         verifier_->answer = cosignUsable;
         // cosign is usable but rejects the bundle, so the run stops with ErrSignature before the
         // archive is requested.
         verifier_->failure = errors::New("cosign verify-blob: exit status 1: no");
       },
       &ErrSignature},
      {"no release files", [&](Options&) {}, &ErrResolve},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the previous case's files, bundle included. The "no release files" case republishes
    // nothing, so checksums.txt is missing and the run fails with ErrResolve.
    for (const auto& p : {prefix + "checksums.txt", prefix + name, prefix + "checksums.txt.cosign.bundle"}) {
      srv_.Remove(p);
    }
    srv_.SetChannel(v);
    // Reset because the rejected-signature case changes both fields.
    verifier_->answer = cosignAbsent;
    verifier_->failure = errors::Error();
    Options o = Opts();
    c.setup(o);
    auto got = RunWith(o, "1.3.0");
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Is(got.error(), *c.value)) << got.error().Text();
    ExpectUntouched();
  }
}

// A running -dev version is refused before any request, with or without a check. A pinned version
// may replace it, and the channel file is then never requested.
TEST_F(RunTest, ADevelopmentBuildIsReplacedOnlyByAPinnedVersion) {
  PublishRelease("0.2.0");
  srv_.SetChannel("0.2.0");
  auto refused = RunWith("0.1.0-dev");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrDevelopmentBuild));
  EXPECT_EQ(refused.error().Text(), "selfupdate: development builds are not distributed here: this is 0.1.0-dev");
  EXPECT_TRUE(srv_.Paths().empty());

  Options check = Opts();
  check.Check = true;
  refused = RunWith(check, "0.1.0-dev");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrDevelopmentBuild));
  ExpectUntouched();

  Options pinned = Opts();
  pinned.Version = "0.2.0";
  auto got = RunWith(pinned, "0.1.0-dev");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->Updated);
  EXPECT_EQ(readFile(installed_), newBinary("0.2.0"));
  for (const auto& p : srv_.Paths()) EXPECT_NE(p, "/channels/stable.txt");
}

// bin is made read-only for its owner and the run happens as an unprivileged user, so the staging
// file cannot be created. Only the channel is fetched, so this failure comes before checksums and
// archive.
TEST_F(RunTest, AnUnwritableDirectoryIsFoundBeforeAnyDownload) {
  PublishRelease("1.4.0");
  srv_.SetChannel("1.4.0");
  const std::string bin = dir_.path() + "/bin";
  std::filesystem::permissions(bin, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  srv_.ClearRequests();
  auto got = ostrel::testing::AsUnprivilegedUser({dir_.path()}, [&] {
    auto run = New(Opts()).Run(context::Context(), "1.3.0");
    if (run) return std::string("updated");
    return (errors::Is(run.error(), ErrCannotReplace) ? "ErrCannotReplace: " : "other: ") + run.error().Text();
  });
  // Permissions are restored before a possible skip, so the temporary directory can still be
  // removed.
  std::filesystem::permissions(bin, std::filesystem::perms::owner_all);
  // AsUnprivilegedUser returns an error when it cannot run the body; the test is then skipped
  // rather than failed.
  if (!got) GTEST_SKIP() << got.error();
  const std::string real = std::filesystem::canonical(bin).string();
  // The staging file is ".ostrelctl-<something>.tmp" in the real directory; its middle part is not
  // checked.
  EXPECT_TRUE(got->starts_with("ErrCannotReplace: selfupdate: cannot replace the installed binary: " + real +
                               ": open " + real + "/.ostrelctl-"))
      << *got;
  EXPECT_TRUE(got->ends_with(".tmp: permission denied")) << *got;
  EXPECT_EQ(srv_.Paths(), std::vector<std::string>{"/channels/stable.txt"});
  ExpectUntouched();
}

// The same refusals as the file system reports them, injected, so that they
// are seen whoever runs the tests.
TEST_F(RunTest, RefusalsOfTheFileSystem) {
  PublishRelease("1.4.0");
  srv_.SetChannel("1.4.0");
  // Made canonical so it matches the paths the updater hands to the file system.
  const std::string bin = std::filesystem::canonical(dir_.path() + "/bin").string();
  const std::string dest = bin + "/ostrelctl";
  struct Case {
    const char* what;
    ostrel::testing::FaultyFileSystem::Op op;
    int err;
    std::string wantPrefix;
    bool cannotReplace;
    bool archiveFetched;
  };
  // A refused CreateTemp in bin fails before the archive is fetched. A rename refused with EACCES
  // or EPERM fails after the fetch, both as ErrCannotReplace. EXDEV comes back as a plain
  // "replace" error without ErrCannotReplace.
  const Case cases[] = {
      {"staging file refused", ostrel::testing::FaultyFileSystem::Op::CreateTemp, EACCES,
       "selfupdate: cannot replace the installed binary: " + bin + ": ", true, false},
      {"rename refused", ostrel::testing::FaultyFileSystem::Op::Rename, EACCES,
       "selfupdate: cannot replace the installed binary: " + dest + ": ", true, true},
      {"rename not permitted", ostrel::testing::FaultyFileSystem::Op::Rename, EPERM,
       "selfupdate: cannot replace the installed binary: " + dest + ": ", true, true},
      {"rename across devices", ostrel::testing::FaultyFileSystem::Op::Rename, EXDEV, "replace " + dest + ": ", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Wraps the real file system and fails only the chosen operation inside the installation
    // directory.
    ostrel::testing::FaultyFileSystem faulty(fs::OS(), [&](ostrel::testing::FaultyFileSystem::Op op, const std::string& path) -> errors::Status {
      // Only the installation directory's operations fail, not the temporary archive's.
      bool here = path == bin || path.starts_with(bin + "/");
      // The injected error carries the operation's name, the path and the errno, just as a real
      // refusal would.
      if (op == c.op && here) return errors::Fail(fs::PathError(std::string(ostrel::testing::OpName(op)), path, c.err));
      return {};
    });
    Options o = Opts();
    o.fsys = &faulty;
    auto got = RunWith(o, "1.3.0");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Text().starts_with(c.wantPrefix)) << got.error().Text();
    EXPECT_EQ(errors::Is(got.error(), ErrCannotReplace), c.cannotReplace) << got.error().Text();
    bool fetched = false;
    // A request for any path ending in .tar.gz counts as the archive fetch.
    for (const auto& p : srv_.Paths()) fetched = fetched || p.ends_with(".tar.gz");
    EXPECT_EQ(fetched, c.archiveFetched);
    ExpectUntouched();
  }
}

// A missing execPath fails with its lstat error after the channel has been read and before any
// release file is fetched.
TEST_F(RunTest, AMissingExecutableCannotBeResolved) {
  PublishRelease("1.4.0");
  srv_.SetChannel("1.4.0");
  Options o = Opts();
  o.execPath = dir_.path() + "/nowhere/ostrelctl";
  auto got = RunWith(o, "1.3.0");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "resolve " + o.execPath + ": lstat " + o.execPath + ": no such file or directory");
  EXPECT_EQ(srv_.Paths(), std::vector<std::string>{"/channels/stable.txt"});
}

TEST(Executable, DefaultsToTheRunningProgram) {
  auto got = New(Options{}).executable();
  ASSERT_TRUE(got) << got.error().Text();
  // With execPath unset, the running test program is the executable, compared through
  // /proc/self/exe.
  EXPECT_EQ(*got, std::filesystem::canonical("/proc/self/exe").string());
}

TEST(New, FillsTheDefaults) {
  // OSTREL_DIST_URL is unset here, so New falls back to its built-in distribution URL.
  ScopedEnv dist("OSTREL_DIST_URL", std::nullopt);
  Updater u = New(Options{});
  EXPECT_EQ(u.options().DistURL, "https://releases.ostrel.example");
  EXPECT_NE(u.options().httpClient, nullptr);
  EXPECT_NE(u.options().verifier, nullptr);
  EXPECT_NE(u.options().Warn, nullptr);
  EXPECT_EQ(u.options().Version, "");
  EXPECT_FALSE(u.options().Check);
  EXPECT_EQ(u.options().execPath, "");

  Options given;
  // The two trailing slashes are trimmed, so releasePrefix joins its parts with a single slash.
  given.DistURL = "http://127.0.0.1:9/mirror//";
  EXPECT_EQ(New(given).options().DistURL, "http://127.0.0.1:9/mirror");
  EXPECT_EQ(New(given).releasePrefix("1.4.0"), "http://127.0.0.1:9/mirror/releases/v1.4.0");
}

}  // namespace
}  // namespace ostrel::selfupdate
