/*
 * Tests that fix the observable behaviour of the text helpers: quoting, UTF-8 decoding and repair,
 * trimming, ASCII case, hex digits, percent escapes, error-text casing, and duration formatting
 * and parsing. Most tests run a table of inputs and expected outputs in a loop, and failure
 * messages pass the input through Quote so control and invalid bytes print readably.
 */
#include "internal/platform/text/text.h"

#include <gtest/gtest.h>

#include <chrono>

namespace ostrel::platform::text {
namespace {

using namespace std::chrono_literals;

TEST(Quote, EscapesAsDocumented) {
  struct Case {
    std::string in, want;
  };
  // Printable non-ASCII characters such as é, the emoji and U+FFFD stay raw. U+00A0, U+2028 and
  // the tag character U+E0001 are escaped. A truncated sequence is escaped byte by byte in
  // lower-case hex.
  const Case cases[] = {
      {"", R"("")"},
      {"list", R"("list")"},
      {"List", R"("List")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nnl", R"("tab\there\nnl")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x07\x08\x0b\x0c\x0d", R"("\a\b\v\f\r")"},
      {"\x1b[31m", R"("\x1b[31m")"},
      {"del\x7f", R"("del\x7f")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"nbsp\xC2\xA0", R"("nbsp\u00a0")"},
      {"ls\xE2\x80\xA8", R"("ls\u2028")"},
      {"bad\xff\xfe", R"("bad\xff\xfe")"},
      {"trunc\xE2\x82", R"("trunc\xe2\x82")"},
      {"emoji\xF0\x9F\x98\x80", "\"emoji\xF0\x9F\x98\x80\""},
      {"tag\xF3\xA0\x80\x81", R"("tag\U000e0001")"},
      {"repl\xEF\xBF\xBD", "\"repl\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(DecodeRune, ReplacesOneInvalidByteAtATime) {
  struct Case {
    std::string in;
    char32_t rune;
    int size;
  };
  // Overlong forms, surrogates, code points past U+10FFFF, truncations and stray bytes each
  // consume exactly one byte. Only empty input reports size 0, so a caller that advances by size
  // must check for the end first.
  const Case cases[] = {
      {"", kReplacementChar, 0},
      {"a", U'a', 1},
      {"\xC3\xA9", U'\u00e9', 2},
      {"\xE2\x82\xAC", U'\u20ac', 3},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
      {"\xC0\x80", kReplacementChar, 1},          // overlong NUL
      {"\xE0\x80\xAF", kReplacementChar, 1},      // overlong
      {"\xED\xA0\x80", kReplacementChar, 1},      // UTF-16 surrogate
      {"\xF4\x90\x80\x80", kReplacementChar, 1},  // beyond U+10FFFF
      {"\xE2\x82", kReplacementChar, 1},          // truncated
      {"\x80", kReplacementChar, 1},              // lone continuation
      {"\xFF", kReplacementChar, 1},
  };
  for (const auto& c : cases) {
    auto d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << Quote(c.in);
    EXPECT_EQ(d.size, c.size) << Quote(c.in);
  }
}

TEST(ToValidUTF8, EachInvalidByteBecomesOneReplacement) {
  EXPECT_EQ(ToValidUTF8("ok"), "ok");
  // The bytes E2 82 lack a third byte. E2 becomes one U+FFFD, and then 82 alone is a stray
  // continuation byte and becomes a second one, so two bad bytes give two replacements.
  EXPECT_EQ(ToValidUTF8("a\xE2\x82z"), "a\xEF\xBF\xBD\xEF\xBF\xBDz");
  EXPECT_EQ(ToValidUTF8("\xFF\xC3\xA9"), "\xEF\xBF\xBD\xC3\xA9");
  EXPECT_TRUE(ValidUTF8("caf\xC3\xA9"));
  EXPECT_FALSE(ValidUTF8("caf\xC3"));
}

TEST(Trim, UnicodeAndASCIIBlanks) {
  struct Case {
    std::string in, unicode, ascii;
  };
  // The second and third rows hold U+00A0, U+2028, U+3000 and U+200A, which TrimSpace removes and
  // TrimASCIISpace keeps. The fourth row shows that an invalid byte stops the Unicode trim.
  const Case cases[] = {
      {"  a b \t\n", "a b", "a b"},
      {"\xC2\xA0x\xE2\x80\xA8", "x", "\xC2\xA0x\xE2\x80\xA8"},
      {"\xE3\x80\x80\xE2\x80\x8A", "", "\xE3\x80\x80\xE2\x80\x8A"},
      {" \xFF ", "\xFF", "\xFF"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.unicode) << Quote(c.in);
    EXPECT_EQ(TrimASCIISpace(c.in), c.ascii) << Quote(c.in);
  }
  EXPECT_TRUE(EqualFoldASCII("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualFoldASCII("\xC3\x89", "\xC3\xA9"));  // only ASCII letters fold
  EXPECT_FALSE(EqualFoldASCII("ab", "abc"));
  EXPECT_EQ(ToLowerASCII("YAML.Yml"), "yaml.yml");
}

TEST(ASCIICase, ChangesOnlyTheLettersAToZ) {
  EXPECT_EQ(ToLowerASCII("Ä@[`{Z"), "Ä@[`{z");
  EXPECT_EQ(ToLowerASCII('Q'), 'q');
  EXPECT_EQ(ToLowerASCII('\xC4'), '\xC4');
  EXPECT_EQ(ToUpperASCII('q'), 'Q');
  EXPECT_EQ(ToUpperASCII('{'), '{');
  for (char c : std::string_view(" \t\n\v\f\r")) EXPECT_TRUE(IsASCIISpace(c)) << int(c);
  for (char c : std::string_view("\0x\x85\xA0\x1C")) EXPECT_FALSE(IsASCIISpace(c)) << int(c);
}

TEST(HexDigit, BothLetterCasesAndNothingElse) {
  const std::string_view digits = "0123456789abcdefABCDEF";
  const int values[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
  for (std::size_t i = 0; i < digits.size(); ++i) {
    EXPECT_EQ(HexDigitValue(digits[i]), values[i]) << digits[i];
    EXPECT_TRUE(IsHexDigit(digits[i])) << digits[i];
  }
  // The neighbours of each range, a blank, NUL and bytes beyond ASCII.
  for (char c : std::string_view("/:@G`g x\0\x80\xC6\xFF", 12)) {
    // The explicit length of 12 keeps the embedded NUL and the three high bytes after it in the
    // loop. Without it, the view would end at the NUL.
    EXPECT_EQ(HexDigitValue(c), -1) << int(c);
    EXPECT_FALSE(IsHexDigit(c)) << int(c);
  }
}

TEST(PercentEscapes, EveryPercentStartsTwoHexDigits) {
  for (std::string_view s : {"", "a/b", "%41", "a%2fb%2F", "%e2%80%94"}) {
    EXPECT_TRUE(ValidPercentEscapes(s)) << s;
  }
  // "%%41" fails because the first percent is followed by "%4". "%41%" fails because its final
  // percent has no digits after it.
  for (std::string_view s : {"%", "%4", "a%4", "%4g", "%g4", "%%41", "50%", "%41%"}) {
    EXPECT_FALSE(ValidPercentEscapes(s)) << s;
  }
}

TEST(LowerFirstLetter, LowersAWordButNotAnInitialism) {
  struct Case {
    std::string in, want;
  };
  // Only the first byte can change. "I/O" is lowered like a word, "SSL" and "CPU" stay as they
  // are, and a non-ASCII first letter such as É is left alone.
  const Case cases[] = {
      {"No such file or directory", "no such file or directory"},
      {"Killed", "killed"},
      {"I/O possible", "i/O possible"},
      {"A", "a"},
      {"SSL connect error", "SSL connect error"},
      {"CPU time limit exceeded", "CPU time limit exceeded"},
      {"already lower", "already lower"},
      {"\xC3\x89" "chec", "\xC3\x89" "chec"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LowerFirstLetter(c.in), c.want) << Quote(c.in);
}

TEST(Duration, FormatsLikeAPersonReadsIt) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  // From a minute up, seconds are always shown ("15m0s"). Below a second, the largest unit that
  // fits is used, with the micro sign U+00B5 for microseconds. The INT64_MIN row expects the full
  // magnitude 9223372036854775808ns, which a signed 64-bit negation cannot hold.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {500ms, "500ms"},
      {1500ms, "1.5s"},
      {1s, "1s"},
      {15min, "15m0s"},
      {1h, "1h0m0s"},
      {2h + 3min + 4500ms, "2h3m4.5s"},
      {-1s, "-1s"},
      {61s, "1m1s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(Duration, ParsesUnitsAndRejectsNonsense) {
  struct Ok {
    std::string in;
    std::chrono::nanoseconds want;
  };
  // A sign, a leading dot and both micro spellings are accepted, and FormatDuration output such as
  // "15m0s" parses back.
  const Ok ok[] = {
      {"0", 0ns},       {"15m", 15min},     {"1.5s", 1500ms}, {"500ms", 500ms}, {"1h30m", 90min},
      {"+2s", 2s},      {"-1.5h", -90min},  {".5s", 500ms},   {"1us", 1us},     {"1\xC2\xB5s", 1us},
      {"3ns", 3ns},     {"15m0s", 15min},
  };
  for (const auto& c : ok) {
    auto r = ParseDuration(c.in);
    // ASSERT ends the test before *r is read from a failed result.
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  struct Bad {
    std::string in, msg;
  };
  // Three messages are expected. A bare number other than 0 lacks a unit, and an unknown suffix is
  // named. Anything else is an invalid duration, including "99999999999h", whose nanoseconds
  // exceed the int64 range.
  const Bad bad[] = {
      {"soon", R"(time: invalid duration "soon")"},
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"10", R"(time: missing unit in duration "10")"},
      {"5d", R"(time: unknown unit "d" in duration "5d")"},
      {".s", R"(time: invalid duration ".s")"},
      {"99999999999h", R"(time: invalid duration "99999999999h")"},
  };
  for (const auto& c : bad) {
    auto r = ParseDuration(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error(), c.msg);
  }
}

}  // namespace
}  // namespace ostrel::platform::text
