// Shared by this module's tests: a release server on loopback named by
// OSTREL_DIST_URL, a private TMPDIR (so leftovers can be seen), an installed
// dummy executable and a scripted signature verifier.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "internal/selfupdate/selfupdate.h"
#include "testing/fake_releases.h"
#include "testing/support.h"

namespace ostrel::selfupdate::testsupport {

using ostrel::testing::Answer;
using ostrel::testing::FakeReleases;
using ostrel::testing::ScopedEnv;
using ostrel::testing::Sha256HexForTest;
using ostrel::testing::TarEntry;
using ostrel::testing::TarGz;
using ostrel::testing::TempDir;
namespace context = platform::context;

class StringWriter : public Writer {
 public:
  // Never fails, so every warning the updater writes ends up in text for the test to compare.
  errors::Status Write(std::string_view data) override {
    text.append(data);
    return {};
  }
  std::string text;
};

// A verifier whose answers the test sets, recording what it was shown.
class ScriptedVerifier : public verifier {
 public:
  cosignState state(const context::Context&) override {
    // stateCalls lets a test see whether cosign's state was asked at all.
    ++stateCalls;
    return answer;
  }
  errors::Status verify(const context::Context&, const std::string& bundlePath, const std::string& blobPath,
                        const std::string& identity, const std::string& issuer) override {
    ++verifyCalls;
    // Both files are read during the call, so their content is kept whatever happens to them
    // afterwards; seenDir and bundleMode record where and with what permissions the bundle was
    // staged.
    seenBundle = read(bundlePath);
    seenBlob = read(blobPath);
    seenIdentity = identity;
    seenIssuer = issuer;
    seenDir = std::filesystem::path(bundlePath).parent_path().string();
    struct stat st {};
    // A failed stat leaves bundleMode at 0; the 07777 mask keeps the permission, setuid, setgid
    // and sticky bits.
    if (::stat(bundlePath.c_str(), &st) == 0) bundleMode = st.st_mode & 07777;
    // A null failure means success; any error the test sets is returned as the verification
    // result.
    if (failure) return errors::Fail(failure);
    return {};
  }
  static std::string read(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  // The default answer is cosignAbsent, so a test that sets nothing sees no cosign on the search
  // path.
  cosignState answer = cosignAbsent;
  errors::Error failure;
  int stateCalls = 0;
  int verifyCalls = 0;
  std::string seenBundle, seenBlob, seenIdentity, seenIssuer, seenDir;
  mode_t bundleMode = 0;
};

inline std::string readFile(const std::string& p) { return ScriptedVerifier::read(p); }

inline mode_t modeOf(const std::string& p) {
  struct stat st {};
  // lstat reports a symbolic link's own mode, not its target's; a missing path gives 0.
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The names in a directory, sorted.
inline std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // directory_iterator has no fixed order, so sorting lets a test compare against a literal list.
  std::sort(out.begin(), out.end());
  return out;
}

// The executable bytes a release carries: binary content, NULs included.
inline std::string newBinary(const std::string& version) {
  // The literal is split because "\x7fELF" would read the E and F as further hex digits of one
  // escape. The NUL and filler make the content binary, so a copy that stops at a NUL or alters
  // bytes fails the comparison.
  std::string s = "\x7f" "ELF fake ostrelctl ";
  s += version;
  s.push_back('\0');
  s += std::string(3000, 'x');
  return s;
}

class ReleaseFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tmp());
    std::filesystem::create_directories(dir_.path() + "/bin");
    installed_ = dir_.Write("bin/ostrelctl", kOldBinary, 0700);
    // OSTREL_DIST_URL names the fake server, and TMPDIR points into the fixture's directory so
    // leftover temporary files can be listed there.
    env_.push_back(std::make_unique<ScopedEnv>("OSTREL_DIST_URL", srv_.URL()));
    env_.push_back(std::make_unique<ScopedEnv>("TMPDIR", tmp()));
  }

  std::string tmp() const { return dir_.path() + "/tmp"; }

  // Publishes version with an archive holding its executable (and nothing else).
  std::string PublishRelease(const std::string& version, const std::string& bundle = "") {
    // The archive holds a single entry named ostrelctl; the returned bytes let a test compute its
    // digest or serve altered copies.
    std::string archive = TarGz({{"ostrelctl", newBinary(version)}});
    srv_.Publish(version, archiveName(version), archive, bundle);
    return archive;
  }

  // For "1.4.0" this gives "/releases/v1.4.0/", the server path under which that version's files
  // are published.
  std::string Prefix(const std::string& version) const { return "/releases/v" + version + "/"; }

  Options Opts() {
    // httpClient, fsys and DistURL keep their defaults, so requests go to the server named by the
    // environment.
    Options o;
    o.execPath = installed_;
    o.verifier = verifier_;
    o.Warn = &warn_;
    return o;
  }

  static constexpr const char* kOldBinary = "#!/bin/sh\necho old\n";

  FakeReleases srv_;
  TempDir dir_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::string installed_;
  std::shared_ptr<ScriptedVerifier> verifier_ = std::make_shared<ScriptedVerifier>();
  StringWriter warn_;
};

}  // namespace ostrel::selfupdate::testsupport
