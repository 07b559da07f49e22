// The cosign verifier against stand-in cosign scripts on PATH, and the
// process runner beneath it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/selfupdate/process.h"
#include "internal/selfupdate/selfupdate.h"
#include "internal/selfupdate/selfupdate_testing.h"

namespace ostrel::selfupdate {
namespace {

using namespace testsupport;

// A stand-in cosign: answers "version" with the given probe script part and
// "verify-blob" with the given verify part, recording its arguments.
std::string cosignScript(const std::string& onVersion, const std::string& onVerify, const std::string& argsFile) {
  return "#!/bin/sh\n"
         "PATH=/usr/bin:/bin\n"
         "if [ \"$1\" = version ]; then\n" +
         onVersion +
         "\nfi\n"
         "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
         argsFile + "'\n" + onVerify + "\n";
}

// The banner lines come before the GitVersion line, so the parser has to search the output rather
// than read its first line.
const std::string kV3 = "echo '  ______   ______'; echo 'GitVersion:    v3.0.2'; echo 'GitCommit: abc'; exit 0";

class CosignTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = std::make_unique<ScopedEnv>("PATH", bin()); }
  std::string bin() const { return dir_.path() + "/bin"; }
  std::string argsFile() const { return dir_.path() + "/args"; }
  void Install(const std::string& onVersion, const std::string& onVerify = "exit 0", int mode = 0755) {
    // Each call overwrites the tool, so one fixture can try several scripts in turn. mode decides
    // whether it is executable.
    dir_.Write("bin/cosign", cosignScript(onVersion, onVerify, argsFile()), mode);
  }

  TempDir dir_;
  std::unique_ptr<ScopedEnv> path_;
};

TEST_F(CosignTest, TheVersionProbeDecidesWhetherCosignIsUsable) {
  struct Case {
    const char* what;
    std::string onVersion;
    int mode;
    cosignState want;
  };
  const Case cases[] = {
      {"version 3", kV3, 0755, cosignUsable},
      {"version 12 without a v", "echo 'GitVersion: 12.1.0'", 0755, cosignUsable},
      {"output on standard error", "echo 'GitVersion: v3.1.0' >&2", 0755, cosignUsable},
      {"version 2", "echo 'GitVersion:    v2.4.1'", 0755, cosignUnusable},
      {"a failing probe", "echo 'GitVersion: v3.0.2'; exit 1", 0755, cosignUnusable},
      {"no version line", "echo 'cosign, devel'", 0755, cosignUnusable},
      {"killed", "kill -9 $$", 0755, cosignUnusable},
      {"not executable", kV3, 0644, cosignAbsent},
  };
  for (const auto& c : cases) {
    Install(c.onVersion, "exit 0", c.mode);
    EXPECT_EQ(cosignVerifier().state(context::Context()), c.want) << c.what;
  }
  std::filesystem::remove(bin() + "/cosign");
  EXPECT_EQ(cosignVerifier().state(context::Context()), cosignAbsent);
}

TEST_F(CosignTest, VerifyPassesTheBundleIdentityIssuerAndBlob) {
  Install(kV3, "echo 'Verified OK' >&2; exit 0");
  auto st = cosignVerifier().verify(context::Context(), "/t/bundle", "/t/checksums.txt", "^id$", "https://issuer");
  ASSERT_TRUE(st) << st.error().Text();
  // The record holds every argument after the program name, one per line: bundle, identity
  // pattern, issuer, and the blob last.
  EXPECT_EQ(readFile(argsFile()),
            "verify-blob\n--bundle\n/t/bundle\n--certificate-identity-regexp\n^id$\n--certificate-oidc-issuer\n"
            "https://issuer\n/t/checksums.txt\n");
}

TEST_F(CosignTest, ARejectionCarriesTheToolsOutputMadeSafe) {
  // The rejection output holds a carriage return and escape bytes. The expected text keeps the
  // newlines and "[31m" but loses the rest.
  Install(kV3, "printf 'Error: none of the expected identities matched\\r\\n\\033[31mred\\033[0m\\n'; exit 1");
  auto st = cosignVerifier().verify(context::Context(), "b", "c", "i", "o");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "cosign verify-blob: exit status 1: Error: none of the expected identities matched\n[31mred[0m\n");
}

TEST(LookPath, FindsExecutableFilesOnly) {
  TempDir dir;
  dir.Write("a/tool", "#!/bin/sh\n", 0644);
  std::filesystem::create_directories(dir.path() + "/b/tool");
  dir.Write("c/tool", "#!/bin/sh\n", 0755);
  dir.Write("d/tool", "#!/bin/sh\n", 0755);
  {
    // A file without execute permission, a directory and an empty entry are all passed over. c
    // comes before d, so c's tool wins.
    ScopedEnv path("PATH", dir.path() + "/a:" + dir.path() + "/b::" + dir.path() + "/c:" + dir.path() + "/d");
    EXPECT_EQ(lookPath("tool"), dir.path() + "/c/tool");
    EXPECT_EQ(lookPath("other"), "");
  }
  {
    // Found first through a relative directory: not trusted.
    std::string cwd = std::filesystem::current_path().string();
    std::filesystem::current_path(dir.path() + "/c");
    // The relative "." entry finds the tool first, and lookPath then gives up rather than falling
    // back to d's executable.
    ScopedEnv path("PATH", ".:" + dir.path() + "/d");
    std::string got = lookPath("tool");
    // The working directory is restored before the check, so a failure cannot leave later tests in
    // the temporary directory.
    std::filesystem::current_path(cwd);
    EXPECT_EQ(got, "");
  }
  // With PATH unset, nothing is found.
  ScopedEnv none("PATH", std::nullopt);
  EXPECT_EQ(lookPath("tool"), "");
}

TEST(RunProcess, CapturesBothStreamsAndTheExitStatus) {
  struct Case {
    std::string script;
    std::string wantOut;
    std::string wantErr;  // empty: success
  };
  const Case cases[] = {
      {"echo out; echo err >&2; exit 0", "out\nerr\n", ""},
      {"echo failing; exit 3", "failing\n", "exit status 3"},
      {"kill -9 $$", "", "signal: killed"},
      {"read line; echo \"[$line]\"", "[]\n", ""},  // standard input is empty
  };
  for (const auto& c : cases) {
    auto r = runProcess(context::Context(), "/bin/sh", {"sh", "-c", c.script});
    EXPECT_EQ(r.output, c.wantOut) << c.script;
    EXPECT_EQ(r.err ? r.err.Text() : "", c.wantErr) << c.script;
  }
  auto missing = runProcess(context::Context(), "/nonexistent/tool", {"tool"});
  ASSERT_TRUE(missing.err);
  // A program that cannot be started reports the fork/exec error with the path.
  EXPECT_EQ(missing.err.Text(), "fork/exec /nonexistent/tool: no such file or directory");
}

TEST(RunProcess, CancellationEndsTheToolAndWhatItStarted) {
  TempDir dir;
  const std::string marker = dir.path() + "/started";
  // The tool backgrounds a long sleep, saves the sleep's pid, touches the marker, then waits, so
  // only cancellation can end it soon.
  const std::string script = "sleep 300 & echo $! > '" + dir.path() + "/child'; touch '" + marker + "'; wait";
  context::Context ctx = context::Context().WithCancel();
  std::thread canceller([&] {
    // Waits for the event, not for time: the tool has started its child.
    while (!std::filesystem::exists(marker)) std::this_thread::yield();
    ctx.Cancel();
  });
  auto r = runProcess(ctx, "/bin/sh", {"sh", "-c", script});
  canceller.join();
  ASSERT_TRUE(r.err);
  // The error matches context::ErrCanceled through errors::Is.
  EXPECT_TRUE(errors::Is(r.err, context::ErrCanceled)) << r.err.Text();
  // The grandchild was ended with its group: gone, or a zombie that nobody reaped yet.
  const std::string stat = "/proc/" + std::to_string(std::stoi(readFile(dir.path() + "/child"))) + "/stat";
  auto ended = [&] {
    std::string s = readFile(stat);
    auto close = s.rfind(')');
    // In "pid (name) S ..." the state letter sits two characters past the last ')', and rfind is
    // used because the name may itself hold a ')'. An empty read means the process is gone, and
    // 'Z' means it ended but was not reaped.
    return s.empty() || (close != std::string::npos && close + 2 < s.size() && s[close + 2] == 'Z');
  };
  // The yield loop gives the kill up to 100000 turns to take effect before the final check.
  for (int i = 0; i < 100000 && !ended(); ++i) std::this_thread::yield();
  EXPECT_TRUE(ended()) << readFile(stat);
}

// Whole updates with a stand-in cosign on PATH.
class CosignRunTest : public ReleaseFixture {
 protected:
  void SetUp() override {
    ReleaseFixture::SetUp();
    // PATH points at an empty directory, so no cosign exists until a case installs one. The
    // release published here carries a bundle.
    std::filesystem::create_directories(dir_.path() + "/path");
    env_.push_back(std::make_unique<ScopedEnv>("PATH", dir_.path() + "/path"));
    PublishRelease("1.4.0", "{\"mediaType\":\"bundle\"}");
    srv_.SetChannel("1.4.0");
  }
  void Install(const std::string& onVersion, const std::string& onVerify) {
    dir_.Write("path/cosign", cosignScript(onVersion, onVerify, dir_.path() + "/args"), 0755);
  }
  Options RealVerifier() {
    Options o = Opts();
    // Clearing the fixture's verifier makes Run depend on the cosign found on PATH, as the
    // outcomes below show.
    o.verifier = nullptr;
    return o;
  }
};

TEST_F(CosignRunTest, Outcomes) {
  struct Case {
    const char* what;
    bool installed;
    std::string onVersion, onVerify;
    bool wantOK, wantVerified;
    std::string wantWarning;  // the reason in the first warning line, empty for none
  };
  const Case cases[] = {
      {"no cosign", false, "", "", true, false, "no cosign on PATH"},
      {"a usable cosign accepts", true, kV3, "exit 0", true, true, ""},
      {"a usable cosign rejects", true, kV3, "echo 'Error: signature mismatch'; exit 1", false, false, ""},
      {"too old", true, "echo 'GitVersion: v2.4.1'", "exit 0", true, false,
       "cosign is installed but did not run, or is older than 3.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The tool is removed, the old binary is rewritten and the warnings are cleared for each case,
    // so no case sees what an earlier one left behind.
    std::filesystem::remove(dir_.path() + "/path/cosign");
    if (c.installed) Install(c.onVersion, c.onVerify);
    dir_.Write("bin/ostrelctl", kOldBinary, 0700);
    warn_.text.clear();
    auto got = New(RealVerifier()).Run(context::Context(), "1.3.0");
    if (c.wantOK) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_TRUE(got->Updated);
      EXPECT_EQ(got->Verified, c.wantVerified);
      EXPECT_EQ(readFile(installed_), newBinary("1.4.0"));
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(errors::Is(got.error(), ErrSignature));
      EXPECT_EQ(got.error().Text(), "selfupdate: download failed verification: signature: cosign verify-blob: "
                                    "exit status 1: Error: signature mismatch\n");
      // A rejected signature leaves the installed binary untouched.
      EXPECT_EQ(readFile(installed_), kOldBinary);
    }
    if (c.wantWarning.empty()) {
      EXPECT_EQ(warn_.text, "");
    } else {
      // Only the start of the warning is checked: the reason, then the notice that the signature
      // was not verified.
      EXPECT_TRUE(warn_.text.starts_with("warning: " + c.wantWarning + " — the signature was NOT verified.\n"))
          << warn_.text;
    }
    // No temporary files are left behind, whether the update succeeded or was rejected.
    EXPECT_TRUE(listDir(tmp()).empty());
  }
}

}  // namespace
}  // namespace ostrel::selfupdate
