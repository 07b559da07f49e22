/*
 * Table-driven checks of the self-update's pure helpers: version syntax, archive naming, the error
 * values and what they wrap, reading a digest out of a sum list, cleaning cosign output for error
 * texts and reading cosign's major version. Each table is walked by one loop that streams the
 * failing input into the message, so a new case needs only a new row. None of these tests makes a
 * request or touches the installed executable.
 */
#include "internal/selfupdate/selfupdate.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::selfupdate {
namespace {

// Each rejected row breaks one rule: a "v" prefix, two or four fields, a leading zero, a suffix,
// an empty field, surrounding whitespace or a non-digit. "0.0.0" and "0.10.0" show that a zero is
// refused only as the leading digit of a longer number.
TEST(ValidVersion, ThreeNumbersWithoutLeadingZeros) {
  struct Case {
    const char* v;
    bool want;
  };
  const Case cases[] = {
      {"0.0.0", true},     {"1.2.3", true},    {"10.20.30", true},  {"0.10.0", true},
      {"v1.2.3", false},   {"1.2", false},     {"01.2.3", false},   {"1.02.3", false},
      {"1.2.3-rc1", false}, {"1.2.3.4", false}, {"", false},        {"1..3", false},
      {" 1.2.3", false},   {"1.2.3\n", false}, {"1.2.x", false},    {"0.3.0-dev.4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidVersion(c.v), c.want) << c.v;
}

TEST(ArchiveName, NamesVersionAndThePlatformOfThisBuild) {
  // This check holds on any platform; the exact names below are pinned only for the two targets
  // the preprocessor tests, so other builds skip them.
  EXPECT_EQ(archiveName("1.4.0"), "ostrelctl_1.4.0_" + std::string(buildOS()) + "_" + std::string(buildArch()) +
                                       ".tar.gz");
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(archiveName("1.4.0"), "ostrelctl_1.4.0_linux_amd64.tar.gz");
#elif defined(__APPLE__) && defined(__aarch64__)
  EXPECT_EQ(archiveName("1.4.0"), "ostrelctl_1.4.0_darwin_arm64.tar.gz");
#endif
}

TEST(ErrorValues, TextsAndWhatTheyWrap) {
  EXPECT_EQ(ErrUpdateAvailable.Text(), "selfupdate: a newer version is available");
  EXPECT_EQ(ErrCannotReplace.Text(), "selfupdate: cannot replace the installed binary");
  EXPECT_EQ(ErrDevelopmentBuild.Text(), "selfupdate: development builds are not distributed here");
  EXPECT_EQ(ErrResolve.Text(), "selfupdate: cannot resolve the release");
  EXPECT_EQ(ErrVerification.Text(), "selfupdate: download failed verification");
  EXPECT_EQ(ErrIncompleteDownload.Text(), "selfupdate: the download did not complete");
  struct Derived {
    const errors::Error* value;
    const char* text;
  };
  // Each derived error must read as ErrVerification's text plus a word and also match
  // ErrVerification through errors::Is, so one test catches every verification failure.
  const Derived derived[] = {
      {&ErrSignature, "selfupdate: download failed verification: signature"},
      {&ErrChecksum, "selfupdate: download failed verification: checksum"},
      {&ErrSizeLimit, "selfupdate: download failed verification: size limit"},
      {&ErrArchive, "selfupdate: download failed verification: archive"},
      {&ErrChecksumUnavailable, "selfupdate: download failed verification: checksum unavailable"},
  };
  for (const auto& d : derived) {
    EXPECT_EQ(d.value->Text(), d.text);
    EXPECT_TRUE(errors::Is(*d.value, ErrVerification)) << d.text;
  }
  // An unfinished download is not a verification failure.
  EXPECT_FALSE(errors::Is(ErrIncompleteDownload, ErrVerification));
  // The two checksum errors share a parent, but neither wraps the other, so a wrong digest stays
  // distinct from a missing or malformed one.
  EXPECT_FALSE(errors::Is(ErrChecksum, ErrChecksumUnavailable));
  EXPECT_FALSE(errors::Is(ErrChecksumUnavailable, ErrChecksum));
}

const std::string kName = "ostrelctl_1.4.0_linux_amd64.tar.gz";
// kDigest and kOther are two distinct well-formed lower-case digests, so a row can tell which line
// was picked.
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kOther = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

std::string upper(std::string s) {
  // The unsigned char cast keeps std::toupper defined for bytes above 0x7f.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(ChecksumFor, FindsTheArchivesLine) {
  struct Case {
    const char* what;
    std::string text;
    std::string want;     // the digest, or empty when it fails
    std::string wantErr;  // the whole error text
  };
  const std::string notListed = "selfupdate: download failed verification: checksum unavailable: " + kName +
                                " is not listed in checksums.txt";
  const std::string malformed = "selfupdate: download failed verification: checksum unavailable: the checksum "
                                "listed for " + kName + " is not a SHA-256 digest";
  // Rows pin the parsing rules: a digest and a name split by blanks or a tab, one optional "*"
  // before the name, CR stripped, upper-case digests returned lower-case, lines with a third field
  // skipped, and the first line naming the archive decides even when its digest is malformed.
  const Case cases[] = {
      {"two blanks", kDigest + "  " + kName + "\n", kDigest, ""},
      {"upper case and binary marker", upper(kDigest) + " *" + kName + "\n", kDigest, ""},
      {"tab separated, no final line feed", kDigest + "\t" + kName, kDigest, ""},
      {"carriage returns", "x y\r\n" + kDigest + "  " + kName + "\r\n", kDigest, ""},
      {"among other files", kOther + "  other.tar.gz\n" + kDigest + "  " + kName + "\n", kDigest, ""},
      {"three fields are ignored", kOther + "  " + kName + " extra\n" + kDigest + "  " + kName + "\n", kDigest, ""},
      {"the first line decides", kDigest + "  " + kName + "\n" + kOther + "  " + kName + "\n", kDigest, ""},
      {"a malformed first line decides", "abc  " + kName + "\n" + kDigest + "  " + kName + "\n", "", malformed},
      {"63 digits", kDigest.substr(1) + "  " + kName + "\n", "", malformed},
      {"not hexadecimal", std::string(64, 'g') + "  " + kName + "\n", "", malformed},
      {"only a prefix of the name", kDigest + "  " + kName + ".sig\n", "", notListed},
      {"two binary markers", kDigest + "  **" + kName + "\n", "", notListed},
      {"empty", "", "", notListed},
  };
  for (const auto& c : cases) {
    auto got = checksumFor(c.text, kName);
    // An empty want marks a row expected to fail; each such row compares the whole error text and
    // checks that it wraps ErrChecksumUnavailable.
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().Text(), c.wantErr) << c.what;
      EXPECT_TRUE(errors::Is(got.error(), ErrChecksumUnavailable)) << c.what;
    } else {
      ASSERT_TRUE(got) << c.what << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.what;
    }
  }
}

TEST(ChecksumFor, LinesUpTo65535BytesAreRead) {
  // A line may hold 65535 bytes before its line feed: 65535 'a's pass, while 65536 fail with a
  // read error that is not a verification error.
  std::string fits = std::string(65535, 'a') + "\n" + kDigest + "  " + kName + "\n";
  ASSERT_TRUE(checksumFor(fits, kName));

  std::string tooLong = std::string(65536, 'a') + "\n" + kDigest + "  " + kName + "\n";
  auto got = checksumFor(tooLong, kName);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("read checksums.txt: ")) << got.error().Text();
  EXPECT_FALSE(errors::Is(got.error(), ErrVerification));

  // A long line after the archive's own line is never reached.
  std::string after = kDigest + "  " + kName + "\n" + std::string(70000, 'a') + "\n";
  ASSERT_TRUE(checksumFor(after, kName));
}

TEST(Sanitize, KeepsPrintableTabsAndLineFeedsUpTo512Characters) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The NUL row uses an explicit length of 10 because the literal would otherwise end at its
  // embedded NUL; the "[31m" after ESC survives because only the control byte itself is dropped.
  const Case cases[] = {
      {"error: no matching signatures\n", "error: no matching signatures\n"},
      {"a\tb\r\nc", "a\tb\nc"},
      {std::string("x\x00y\x1b[31mz\x7f", 10), "xy[31mz"},
      {"\xc2\x85next\xc2\xa0nbsp \xc3\xa9", "next\xc2\xa0nbsp \xc3\xa9"},  // U+0085 dropped, U+00A0 and é kept
      {"bad\xff", "bad\xef\xbf\xbd"},
      {"\xe2\x9c\x93 ok", "\xe2\x9c\x93 ok"},
      {std::string(600, 'a'), std::string(512, 'a')},
      // Dropped characters do not count towards the 512.
      {std::string(100, '\r') + std::string(600, 'b'), std::string(512, 'b')},
      // Wide characters count once each.
      {[] {
         // 600 two-byte é are 1200 bytes; the expected 512 of them are 1024 bytes, more than 512,
         // so the cap counts characters rather than bytes.
         std::string s;
         for (int i = 0; i < 600; ++i) s += "\xc3\xa9";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 512; ++i) s += "\xc3\xa9";
         return s;
       }()},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize(c.in), c.want) << c.in;
}

TEST(CosignMajor, ReadsTheGitVersionLine) {
  struct Case {
    const char* out;
    long long want;
  };
  // Only a line starting with the exact, case-sensitive "GitVersion:" counts; blanks, a tab or
  // nothing may follow, then at most one "v", then the major number, which needs a "." after it. A
  // line that fails is skipped so a later one can match, and a number too large for long long
  // gives -1.
  const Case cases[] = {
      {"GitVersion:    v3.0.2\nGitCommit: abc\n", 3},
      {"  ______\nGitVersion:    v2.4.1\n", 2},
      {"GitVersion: 3.1.0", 3},
      {"GitVersion:\tv12.0.0", 12},
      {"GitVersion:v3.0.0", 3},
      {"GitVersion: vv3.0.0", -1},
      {"GitVersion: v3", -1},
      {"gitversion: v3.0.0", -1},
      {"Version: v3.0.0", -1},
      {"GitVersion: devel\nGitVersion: v3.0.0", 3},
      {"GitVersion: v99999999999999999999.0.0", -1},
      {"", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(cosignMajor(c.out), c.want) << c.out;
}

}  // namespace
}  // namespace ostrel::selfupdate
