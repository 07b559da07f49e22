// Release resolution, downloads and their checks, over loopback HTTP.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/selfupdate/selfupdate.h"
#include "internal/selfupdate/selfupdate_testing.h"

namespace ostrel::selfupdate {
namespace {

using namespace testsupport;

// Runs resolveTarget against the fixture's server, whose channel file each test sets or leaves
// absent.
class ResolveTest : public ReleaseFixture {};

TEST_F(ResolveTest, TheStableChannelNamesOneReleasedVersion) {
  // Each case is the raw text of the stable channel file. Whitespace around a single version is
  // trimmed, but a v prefix, two components, a leading zero or two lines fail with ErrResolve. A
  // blank or empty file has its own message, and a dev prerelease is ErrDevelopmentBuild instead.
  struct Case {
    std::string channel;
    std::string want;     // the version, or empty when it fails
    std::string wantErr;  // the whole error text
    // The sentinel the error must wrap, checked with errors::Is; null on success cases.
    const errors::Error* value;
  };
  const std::string notReleased = "selfupdate: cannot resolve the release: ";
  const Case cases[] = {
      {"0.2.0\n", "0.2.0", "", nullptr},
      {"  \t1.4.0 \r\n\n", "1.4.0", "", nullptr},
      {"v0.2.0\n", "", notReleased + "\"v0.2.0\" is not a released version", &ErrResolve},
      {"0.2", "", notReleased + "\"0.2\" is not a released version", &ErrResolve},
      {"01.2.3", "", notReleased + "\"01.2.3\" is not a released version", &ErrResolve},
      {"0.2.0\n0.3.0\n", "", notReleased + "\"0.2.0\\n0.3.0\" is not a released version", &ErrResolve},
      {" \n\t ", "", "selfupdate: cannot resolve the release: channels/stable.txt is empty", &ErrResolve},
      {"", "", "selfupdate: cannot resolve the release: channels/stable.txt is empty", &ErrResolve},
      {"0.3.0-dev.4\n", "", "selfupdate: development builds are not distributed here: 0.3.0-dev.4",
       &ErrDevelopmentBuild},
  };
  // A fresh Updater per case, so no channel text carries over between cases.
  for (const auto& c : cases) {
    srv_.SetChannel(c.channel);
    auto got = New(Opts()).resolveTarget(context::Context());
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.channel;
      EXPECT_EQ(got.error().Text(), c.wantErr);
      EXPECT_TRUE(errors::Is(got.error(), *c.value)) << c.channel;
    } else {
      ASSERT_TRUE(got) << c.channel << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST_F(ResolveTest, TextBeyondOneMebibyteIsIgnored) {
  std::string channel = "1.4.0";
  // Pads "1.4.0" with kMaxTextBytes - 5 spaces, so "garbage" begins exactly at the limit; had the
  // read gone past it, the extra text would make the channel invalid.
  channel.append(kMaxTextBytes - channel.size(), ' ');
  srv_.SetChannel(channel + "garbage");
  auto got = New(Opts()).resolveTarget(context::Context());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "1.4.0");
}

TEST_F(ResolveTest, AMissingChannelIsAResolveFailureNamingTheStatus) {
  // No channel is set, so the server answers 404; the message must carry the full URL and status
  // line.
  auto got = New(Opts()).resolveTarget(context::Context());
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrResolve));
  EXPECT_EQ(got.error().Text(), "selfupdate: cannot resolve the release: fetch " + srv_.URL() +
                                    "/channels/stable.txt: unexpected status 404 Not Found");
}

TEST_F(ResolveTest, AnUnreachableServerIsAResolveFailure) {
  ostrel::testing::ClosedPort closed;
  // The three trailing slashes must be trimmed from the environment URL, as the DistURL check
  // shows. Only the prefix of the message is compared, because the connection error text that
  // follows comes from the system.
  ScopedEnv dist("OSTREL_DIST_URL", closed.URL() + "///");
  Updater u = New(Opts());
  EXPECT_EQ(u.options().DistURL, closed.URL());
  auto got = u.resolveTarget(context::Context());
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrResolve));
  EXPECT_TRUE(got.error().Text().starts_with("selfupdate: cannot resolve the release: fetch " + closed.URL() +
                                             "/channels/stable.txt: "))
      << got.error().Text();
}

TEST_F(ResolveTest, APinnedVersionNeverReadsTheChannel) {
  // The channel says 9.9.9, yet each pinned version resolves to itself after trimming, or fails on
  // its own, and the server records no request at all.
  srv_.SetChannel("9.9.9\n");
  struct Case {
    std::string pinned;
    std::string want;
    const errors::Error* value;
  };
  const Case cases[] = {
      {"0.3.0", "0.3.0", nullptr},
      {" 0.3.0\n", "0.3.0", nullptr},
      {"0.3.0-dev.1", "", &ErrDevelopmentBuild},
      {"v0.3.0", "", &ErrResolve},
  };
  for (const auto& c : cases) {
    Options o = Opts();
    o.Version = c.pinned;
    auto got = New(o).resolveTarget(context::Context());
    // A non-null value marks a case that must fail.
    if (c.value) {
      ASSERT_FALSE(got) << c.pinned;
      EXPECT_TRUE(errors::Is(got.error(), *c.value)) << got.error().Text();
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_TRUE(srv_.Paths().empty());
}

TEST_F(ResolveTest, RedirectsAreFollowedUpToTen) {
  // /channels/stable.txt to /hop/1 is one redirect, and /hop/1 through /hop/9 adds eight more. The
  // hop to /elsewhere makes ten, which is still followed; 301 and, below, 307 are followed like
  // the helper's default code.
  srv_.Serve("/elsewhere/stable.txt", "2.0.0\n");
  srv_.Redirect("/channels/stable.txt", "/hop/1");
  for (int i = 1; i < 9; ++i) srv_.Redirect("/hop/" + std::to_string(i), "/hop/" + std::to_string(i + 1));
  srv_.Redirect("/hop/9", "/elsewhere/stable.txt", 301);
  auto got = New(Opts()).resolveTarget(context::Context());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "2.0.0");

  // One redirect more fails the request.
  srv_.Redirect("/hop/9", "/hop/10", 307);
  srv_.Redirect("/hop/10", "/elsewhere/stable.txt");
  got = New(Opts()).resolveTarget(context::Context());
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrResolve)) << got.error().Text();
}

// Fetch clears the captured output and the server's request log before each call, so assertions
// see only that call; the version is passed in, so no channel is read.
class FetchTest : public ReleaseFixture {
 protected:
  errors::Result<bool> Fetch(const std::string& version, Options o) {
    out_.text.clear();
    srv_.ClearRequests();
    return New(std::move(o)).fetchVerified(context::Context(), version, out_);
  }
  errors::Result<bool> Fetch(const std::string& version) { return Fetch(version, Opts()); }
  // True when any recorded request was for exactly this path.
  bool Requested(const std::string& path) const {
    for (const auto& p : srv_.Paths()) {
      if (p == path) return true;
    }
    return false;
  }
  StringWriter out_;
};

TEST_F(FetchTest, WritesTheVerifiedExecutable) {
  PublishRelease("1.4.0");
  auto got = Fetch("1.4.0");
  ASSERT_TRUE(got) << got.error().Text();
  // False means the signature was not verified; the checksum alone passed.
  EXPECT_FALSE(*got);
  EXPECT_EQ(out_.text, newBinary("1.4.0"));
  const std::string prefix = Prefix("1.4.0");
  // checksums.txt is fetched before the archive, and nothing else is requested.
  EXPECT_EQ(srv_.Paths(), (std::vector<std::string>{prefix + "checksums.txt", prefix + archiveName("1.4.0")}));
  for (const auto& r : srv_.Requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.Header("User-Agent"), "ostrelctl/");  // Run fills in the build version
    EXPECT_TRUE(r.body.empty());
  }
  // Nothing staged during the download may remain in the temporary directory.
  EXPECT_TRUE(listDir(tmp()).empty());
}

TEST_F(FetchTest, AnArchiveOfExactlyTheLimitIsAccepted) {
  std::string archive = TarGz({{"ostrelctl", "tiny"}});
  srv_.Publish("1.5.0", archiveName("1.5.0"), archive);
  Options o = Opts();
  // A limit equal to the archive's size passes, so the limit is inclusive.
  o.maxBytes = static_cast<std::int64_t>(archive.size());
  auto got = Fetch("1.5.0", o);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(out_.text, "tiny");
}

TEST(Options, TheDefaultLimitIs256MiB) {
  // 268435456 is 256 × 1024 × 1024; a default-constructed Options gets it as maxBytes.
  EXPECT_EQ(kMaxBinaryBytes, 268435456);
  EXPECT_EQ(New(Options{}).options().maxBytes, 268435456);
}

TEST_F(FetchTest, EveryFailureLeavesNoTemporaryFile) {
  const std::string v = "1.4.0";
  const std::string name = archiveName(v);
  const std::string prefix = Prefix(v);
  const std::string good = TarGz({{"ostrelctl", newBinary(v)}});
  const std::string url = [&] { return srv_.URL() + prefix + name; }();
  struct Case {
    const char* what;
    std::function<void(Options&)> setup;
    const errors::Error* value;  // null: a failure that wraps no value
    std::string wantText;        // the whole text, or a prefix when it ends with "..."
    // Whether the archive was requested at all. The cases whose checksums file is missing or
    // unusable stop before it.
    bool archiveRequested;
  };
  // Each case sets up only what it needs on an emptied server and may tighten maxBytes; the
  // expected text is exact or, ending in "...", a prefix.
  const Case cases[] = {
      {"no checksums file",
       [&](Options&) { srv_.Answer(prefix + name, Answer::Raw(200, good, "application/gzip")); },
       &ErrResolve,
       "selfupdate: cannot resolve the release: fetch " + srv_.URL() + prefix +
           "checksums.txt: unexpected status 404 Not Found",
       false},
      {"the archive is not listed",
       [&](Options&) {
         // Lists only another platform's archive, so the lookup by this archive's name finds
         // nothing.
         srv_.Serve(prefix + "checksums.txt", Sha256HexForTest(good) + "  ostrelctl_1.4.0_plan9_mips.tar.gz\n");
         srv_.Answer(prefix + name, Answer::Raw(200, good, "application/gzip"));
       },
       &ErrChecksumUnavailable,
       "selfupdate: download failed verification: checksum unavailable: " + name + " is not listed in checksums.txt",
       false},
      {"a malformed digest",
       [&](Options&) {
         // A prefixed, three-digit value is refused as not a SHA-256 digest before the archive is
         // requested.
         srv_.Serve(prefix + "checksums.txt", "sha256:abc  " + name + "\n");
         srv_.Answer(prefix + name, Answer::Raw(200, good, "application/gzip"));
       },
       &ErrChecksumUnavailable,
       "selfupdate: download failed verification: checksum unavailable: the checksum listed for " + name +
           " is not a SHA-256 digest",
       false},
      {"a checksum mismatch",
       [&](Options&) {
         srv_.Publish(v, name, good);
         // One extra byte is served, so the computed digest differs from the listed one; the
         // message shows both.
         srv_.Answer(prefix + name, Answer::Raw(200, good + "x", "application/gzip"));
       },
       &ErrChecksum,
       "selfupdate: download failed verification: checksum: checksum mismatch for " + name + " (want " +
           Sha256HexForTest(good) + ", got " + Sha256HexForTest(good + "x") + ")",
       true},
      {"no archive",
       [&](Options&) {
         srv_.Publish(v, name, good);
         // The checksums list the archive, but its path then answers 404, reported as ErrResolve.
         srv_.Remove(prefix + name);
       },
       &ErrResolve, "selfupdate: cannot resolve the release: fetch " + url + ": unexpected status 404 Not Found",
       true},
      {"the archive breaks off",
       [&](Options&) {
         srv_.Publish(v, name, good);
         // Serves the first 100 bytes against the archive's full size, so the body ends early;
         // only the prefix is compared because transport text follows.
         srv_.Answer(prefix + name, Answer::Truncate(good.substr(0, 100), good.size()));
       },
       &ErrIncompleteDownload, "selfupdate: the download did not complete: " + url + ": ...", true},
      {"an archive one byte over the limit",
       [&](Options& o) {
         srv_.Publish(v, name, good);
         // One byte under the archive size trips the limit on the download itself, before
         // extraction.
         o.maxBytes = static_cast<std::int64_t>(good.size()) - 1;
       },
       &ErrSizeLimit,
       "selfupdate: download failed verification: size limit: " + name + " exceeds " +
           std::to_string(good.size() - 1) + " bytes",
       true},
      {"an executable one byte over the limit",
       [&](Options& o) {
         // 4097 zero bytes compress below 4096, as asserted, so the download passes and extraction
         // catches the 4097-byte executable.
         std::string packed = TarGz({{"ostrelctl", std::string(4097, '\0')}});
         srv_.Publish(v, name, packed);
         o.maxBytes = 4096;
         ASSERT_LT(packed.size(), 4096u);
       },
       &ErrSizeLimit, "selfupdate: download failed verification: size limit: ostrelctl exceeds 4096 bytes", true},
      {"not gzip-compressed",
       [&](Options&) { srv_.Publish(v, name, ostrel::testing::Tar({{"ostrelctl", "bin"}})); },
       &ErrArchive, "selfupdate: download failed verification: archive: open the archive: gzip: invalid header",
       true},
      {"gzip of something that is not tar",
       [&](Options&) { srv_.Publish(v, name, ostrel::testing::GzipForTest(std::string(2048, 'z'))); },
       &ErrArchive, "selfupdate: download failed verification: archive: read the archive: ...", true},
      {"no executable inside",
       [&](Options&) {
         // bin/ostrelctl and ostrelctl/ have the right last component but are not regular files,
         // and ostrelctl-real is regular but misnamed, so the walk reaches the end.
         srv_.Publish(v, name,
                      TarGz({{"README.md", "hello"},
                             {"bin/ostrelctl", "", '2', "../ostrelctl-real"},
                             {"ostrelctl/", "", '5'},
                             {"ostrelctl-real", "binary"}}));
       },
       &ErrArchive, "selfupdate: download failed verification: archive: the archive does not contain ostrelctl",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both release files are removed first, so a case's setup starts from nothing.
    for (const auto& p : {prefix + "checksums.txt", prefix + name}) srv_.Remove(p);
    Options o = Opts();
    c.setup(o);
    auto got = Fetch(v, o);
    ASSERT_FALSE(got);
    const std::string& text = got.error().Text();
    if (c.wantText.ends_with("...")) {
      EXPECT_TRUE(text.starts_with(c.wantText.substr(0, c.wantText.size() - 3))) << text;
    } else {
      EXPECT_EQ(text, c.wantText);
    }
    if (c.value) {
      EXPECT_TRUE(errors::Is(got.error(), *c.value)) << text;
    }
    EXPECT_EQ(Requested(prefix + name), c.archiveRequested);
    // Every failure path must leave the temporary directory empty.
    EXPECT_TRUE(listDir(tmp()).empty()) << ::testing::PrintToString(listDir(tmp()));
  }
}

TEST_F(FetchTest, TheArchiveMayBeRedirected) {
  const std::string v = "1.4.0";
  // The entry sits under dist/, a 302 to an absolute URL is followed, and an octet-stream content
  // type is accepted.
  std::string archive = TarGz({{"dist/ostrelctl", "from the mirror"}});
  srv_.Publish(v, archiveName(v), archive);
  srv_.Answer("/mirror/a.tgz", Answer::Raw(200, archive, "application/octet-stream"));
  srv_.Redirect(Prefix(v) + archiveName(v), srv_.URL() + "/mirror/a.tgz", 302);
  auto got = Fetch(v);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(out_.text, "from the mirror");
}

TEST(ExtractBinary, TheFirstRegularFileNamedOstrelctlWins) {
  TempDir dir;
  struct Case {
    const char* what;
    std::vector<TarEntry> entries;
    std::string want;
  };
  const Case cases[] = {
      {"at the top", {{"ostrelctl", "top"}}, "top"},
      {"in a directory", {{"dist/", "", '5'}, {"dist/ostrelctl", "nested"}}, "nested"},
      {"after a link and a directory of that name",
       {{"a/ostrelctl", "", '2', "b"}, {"b/ostrelctl/", "", '5'}, {"c/ostrelctl", "real"}},
       "real"},
      {"the first of two", {{"x/ostrelctl", "first"}, {"y/ostrelctl", "second"}}, "first"},
      {"empty", {{"ostrelctl", ""}}, ""},
      {"near names skipped", {{"ostrelctl.exe", "no"}, {"my-ostrelctl", "no"}, {"ostrelctl", "yes"}}, "yes"},
  };
  for (const auto& c : cases) {
    std::string path = dir.Write("a.tar.gz", TarGz(c.entries));
    StringWriter w;
    // Called without maxBytes, so the declared default limit applies; each case overwrites the
    // same file.
    auto st = extractBinary(path, w);
    ASSERT_TRUE(st) << c.what << ": " << st.error().Text();
    EXPECT_EQ(w.text, c.want) << c.what;
  }
}

TEST(ExtractBinary, LimitAndLocalFailures) {
  TempDir dir;
  std::string path = dir.Write("a.tar.gz", TarGz({{"ostrelctl", std::string(1000, 'b')}}));
  StringWriter w;
  // A 1000-byte executable passes a limit of 1000 and fails one of 999.
  EXPECT_TRUE(extractBinary(path, w, 1000));
  auto over = extractBinary(path, w, 999);
  ASSERT_FALSE(over);
  EXPECT_TRUE(errors::Is(over.error(), ErrSizeLimit));

  auto missing = extractBinary(dir.path() + "/none.tar.gz", w);
  ASSERT_FALSE(missing);
  // The path appears twice because the wrapped PathError already names it; such local failures
  // must not count as verification failures.
  EXPECT_EQ(missing.error().Text(), "open " + dir.path() + "/none.tar.gz: open " + dir.path() +
                                        "/none.tar.gz: no such file or directory");
  EXPECT_FALSE(errors::Is(missing.error(), ErrVerification));

  // A writer that always fails; its error is wrapped with "extract ostrelctl" and is not a
  // verification failure.
  struct failing : Writer {
    errors::Status Write(std::string_view) override { return errors::Fail(errors::New("write x: disk full")); }
  } broken;
  auto local = extractBinary(path, broken);
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().Text(), "extract ostrelctl: write x: disk full");
  EXPECT_FALSE(errors::Is(local.error(), ErrVerification));

  // An empty file fails in the gzip header check, which extractBinary reports as "open the
  // archive" under ErrArchive.
  std::string empty = dir.Write("empty.tar.gz", "");
  auto e = extractBinary(empty, w);
  ASSERT_FALSE(e);
  EXPECT_TRUE(errors::Is(e.error(), ErrArchive));
  EXPECT_NE(e.error().Text().find("open the archive"), std::string::npos) << e.error().Text();
}

// Uses FetchTest's helpers with the fixture's fake verifier_ and warn_ output.
class SignatureTest : public FetchTest {};

TEST_F(SignatureTest, WithoutAUsableCosignTheChecksumAloneProtects) {
  struct Case {
    cosignState state;
    const char* reason;
  };
  // Both an absent and an unusable cosign still succeed unverified, with the same warning apart
  // from the reason.
  const Case cases[] = {
      {cosignAbsent, "no cosign on PATH"},
      {cosignUnusable, "cosign is installed but did not run, or is older than 3.0"},
  };
  // A bundle is published, yet it must never be requested, and verify must never run.
  PublishRelease("1.4.0", "bundle");
  for (const auto& c : cases) {
    verifier_->answer = c.state;
    warn_.text.clear();
    auto got = Fetch("1.4.0");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_FALSE(*got);
    EXPECT_EQ(warn_.text, std::string("warning: ") + c.reason +
                              " — the signature was NOT verified.\n"
                              "  The checksum came from the same server as the download, so it proves\n"
                              "  it was not corrupted, not that it is genuine.\n");
    EXPECT_FALSE(Requested(Prefix("1.4.0") + "checksums.txt.cosign.bundle"));
    EXPECT_EQ(verifier_->verifyCalls, 0);
  }
}

TEST_F(SignatureTest, AUsableCosignChecksTheChecksumsFileAsFetched) {
  // With a usable cosign, the verifier receives the bundle as served and the checksums file as the
  // blob. It also gets the identity and issuer constants and the bundle written with mode 0600 in
  // a per-run directory under tmp().
  std::string archive = PublishRelease("1.4.0", "{\"bundle\":\"json\"}\n");
  verifier_->answer = cosignUsable;
  auto got = Fetch("1.4.0");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(*got);
  EXPECT_EQ(warn_.text, "");
  EXPECT_EQ(verifier_->seenBundle, "{\"bundle\":\"json\"}\n");
  EXPECT_EQ(verifier_->seenBlob, Sha256HexForTest(archive) + "  " + archiveName("1.4.0") + "\n");
  EXPECT_EQ(verifier_->seenIdentity, kCertificateIdentityRegexp);
  EXPECT_EQ(verifier_->seenIssuer, kCertificateOIDCIssuer);
  EXPECT_EQ(verifier_->bundleMode, 0600u);
  EXPECT_TRUE(verifier_->seenDir.starts_with(tmp() + "/ostrelctl-verify-")) << verifier_->seenDir;
  // The signature is checked before the archive is fetched, and its directory is gone.
  const std::string prefix = Prefix("1.4.0");
  EXPECT_EQ(srv_.Paths(), (std::vector<std::string>{prefix + "checksums.txt", prefix + "checksums.txt.cosign.bundle",
                                                    prefix + archiveName("1.4.0")}));
  EXPECT_TRUE(listDir(tmp()).empty());
  EXPECT_EQ(out_.text, newBinary("1.4.0"));
}

// A missing bundle and a rejected signature both fail with ErrSignature before the archive is
// requested.
TEST_F(SignatureTest, ARejectedOrMissingSignatureStopsBeforeTheArchive) {
  verifier_->answer = cosignUsable;
  const std::string prefix = Prefix("1.4.0");

  PublishRelease("1.4.0");  // no bundle
  auto missing = Fetch("1.4.0");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), ErrSignature));
  EXPECT_EQ(missing.error().Text(), "selfupdate: download failed verification: signature: no signature published: "
                                    "fetch " + srv_.URL() + prefix +
                                        "checksums.txt.cosign.bundle: unexpected status 404 Not Found");
  EXPECT_FALSE(Requested(prefix + archiveName("1.4.0")));

  PublishRelease("1.4.0", "bundle");
  verifier_->failure = errors::New("cosign verify-blob: exit status 1: error: none of the expected identities");
  auto rejected = Fetch("1.4.0");
  ASSERT_FALSE(rejected);
  EXPECT_TRUE(errors::Is(rejected.error(), ErrSignature));
  // The verifier's own error stays wrapped, so it matches as well as ErrSignature.
  EXPECT_TRUE(errors::Is(rejected.error(), verifier_->failure));
  EXPECT_EQ(rejected.error().Text(), "selfupdate: download failed verification: signature: cosign verify-blob: "
                                     "exit status 1: error: none of the expected identities");
  EXPECT_FALSE(Requested(prefix + archiveName("1.4.0")));
  EXPECT_TRUE(out_.text.empty());
  EXPECT_TRUE(listDir(tmp()).empty());
}

}  // namespace
}  // namespace ostrel::selfupdate
