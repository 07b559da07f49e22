/*
 * Checks the shared rendering pieces against exact expected output: the two sanitisers side by
 * side over one case table, the count phrase, the sticky errWriter against a failing and a working
 * stream, writeJSON's one-write and nothing-on-failure rules, and the fixed outcome renderers in
 * both modes. StringStream captures the bytes and counts writes. FailingStream, from the testing
 * helpers, counts attempts, and the tests expect it to fail with the broken-pipe error text.
 */
#include "internal/render/output.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/render/outcomes.h"
#include "internal/render/render_testing.h"

namespace ostrel::render {
namespace {

// One input with its expected Plain and PlainBlock results; name labels a failing expectation.
struct SanitiseCase {
  const char* name;
  std::string in;
  std::string plain;
  std::string block;
};

// Both sanitisers run on the same input, so the two columns show what PlainBlock keeps. For
// "a\tb\r\nc", Plain turns the tab, CR and LF each into a blank ("a b  c"), while PlainBlock keeps
// the tab and LF and drops the CR ("a\tb\nc"). An escape sequence loses only its escape byte, so
// "[31m" stays as visible text.
TEST(Sanitise, PlainAndPlainBlock) {
  const SanitiseCase cases[] = {
      {"tab cr lf", "a\tb\r\nc", "a b  c", "a\tb\nc"},
      {"bell dropped", "a\x07" "b", "ab", "ab"},
      {"C1 control dropped", "\xc2\x85", "", ""},
      {"invalid byte", "\xff", "\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"one replacement per invalid byte", "x\xe2\x82y", "x\xef\xbf\xbd\xef\xbf\xbdy", "x\xef\xbf\xbd\xef\xbf\xbdy"},
      {"accented letter unchanged", "caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"DEL dropped", "a\x7f" "b", "ab", "ab"},
      {"escape sequence loses its escape", "a\r\n\tb\x1b[31m", "a   b[31m", "a\n\tb[31m"},
      {"nbsp, line separator, zero width, bidi and U+FFFD kept",
       "\xc2\xa0\xe2\x80\xa8\xe2\x80\x8b\xe2\x80\xae\xef\xbf\xbd",
       "\xc2\xa0\xe2\x80\xa8\xe2\x80\x8b\xe2\x80\xae\xef\xbf\xbd",
       "\xc2\xa0\xe2\x80\xa8\xe2\x80\x8b\xe2\x80\xae\xef\xbf\xbd"},
      {"blanks kept", "  x  ", "  x  ", "  x  "},
      {"NUL dropped", std::string("a\0b", 3), "ab", "ab"},
      {"empty", "", "", ""},
  };
  // Streaming c.name into each expectation lets a failure name its row.
  for (const auto& c : cases) {
    EXPECT_EQ(Plain(c.in), c.plain) << c.name;
    EXPECT_EQ(PlainBlock(c.in), c.block) << c.name;
  }
}

// Only exactly 1 takes the singular; zero and negative numbers take the plural, and the number is
// printed as given.
TEST(Count, SingularOnlyForExactlyOne) {
  EXPECT_EQ(count(1, "request", "requests"), "1 request");
  EXPECT_EQ(count(0, "request", "requests"), "0 requests");
  EXPECT_EQ(count(2, "request", "requests"), "2 requests");
  EXPECT_EQ(count(-1, "case", "cases"), "-1 cases");
}

// The first Write fails and makes the writer sticky. The second Write never reaches the stream
// (one attempt), both calls report zero bytes, and the second returns the same error as the first.
// status() then turns the kept error into a failed Status carrying the stream's text.
TEST(ErrWriter, StopsAfterTheFirstFailure) {
  FailingStream s;
  errWriter ew(s);
  auto [n1, e1] = ew.Write("one\n");
  auto [n2, e2] = ew.Write("two\n");
  EXPECT_EQ(s.attempts, 1);
  EXPECT_EQ(n1, 0u);
  EXPECT_EQ(n2, 0u);
  ASSERT_TRUE(e1);
  EXPECT_TRUE(e2.SameAs(e1));
  ASSERT_FALSE(ew.status());
  EXPECT_EQ(ew.status().error().Text(), "write /dev/stdout: broken pipe");
}

// While writes succeed, each one goes through unchanged as its own Write, in order.
TEST(ErrWriter, PassesEveryWriteWhileTheStreamWorks) {
  StringStream s;
  errWriter ew(s);
  ew.Write("a\n");
  ew.Write("b\n");
  EXPECT_TRUE(ew.status());
  EXPECT_EQ(s.str(), "a\nb\n");
  EXPECT_EQ(s.writes(), 2);
}

TEST(WriteJSON, OneDocumentInOneWrite) {
  StringStream s;
  auto st = writeJSON(s, [](platform::json::Writer& j) {
    j.BeginObject().Key("checked").BeginObject().EndObject().Key("findings").BeginArray().EndArray();
    j.Key("mode").String("<a&b>").Key("valid").Bool(true).EndObject();
  });
  ASSERT_TRUE(st);
  EXPECT_EQ(s.writes(), 1);
  EXPECT_EQ(s.str(),
            "{\n"
            "  \"checked\": {},\n"
            "  \"findings\": [],\n"
            "  \"mode\": \"\\u003ca\\u0026b\\u003e\",\n"
            "  \"valid\": true\n"
            "}\n");
}

// RawValue with text that is not JSON makes Finish fail, so the Status is an error and the stream
// sees no write at all.
TEST(WriteJSON, EncodingFailureWritesNothing) {
  StringStream s;
  auto st = writeJSON(s, [](platform::json::Writer& j) { j.BeginObject().Key("x").RawValue("{not json").EndObject(); });
  EXPECT_FALSE(st);
  EXPECT_EQ(s.writes(), 0);
}

// Text mode prints the version string as given, followed by a line feed.
TEST(Version, TextIsTheVersionAndALineFeed) {
  StringStream s;
  ASSERT_TRUE(Version(s, OutputMode::Text, "1.4.0"));
  EXPECT_EQ(s.str(), "1.4.0\n");
}

// JSON mode wraps the version in a one-key object, using the same document form as writeJSON.
TEST(Version, JsonIsAnObjectWithOneKey) {
  StringStream s;
  ASSERT_TRUE(Version(s, OutputMode::JSON, "0.1.0-dev"));
  EXPECT_EQ(s.str(), "{\n  \"version\": \"0.1.0-dev\"\n}\n");
}

// A failed write of the version line is returned, unlike the outcome lines tested below.
TEST(Version, ReportsItsWriteFailure) {
  FailingStream s;
  EXPECT_FALSE(Version(s, OutputMode::Text, "1.0.0"));
  EXPECT_EQ(s.attempts, 1);
}

// Each outcome renderer gives one fixed line in text and a small sorted-key object in JSON. With a
// failing stream, the text line is tried once and the call still succeeds.
TEST(Outcomes, FixedLinesAndDocuments) {
  struct Case {
    errors::Status (*fn)(Stream&, OutputMode);
    const char* text;
    const char* json;
  };
  const Case cases[] = {
      {Pulled, "Pulled the account's current state to local files.\n", "{\n  \"pulled\": true\n}\n"},
      {PullCanceled, "Pull canceled; local files were not changed.\n",
       "{\n  \"canceled\": true,\n  \"pulled\": false\n}\n"},
      {Canceled, "Push canceled; nothing was applied.\n", "{\n  \"applied\": false,\n  \"canceled\": true\n}\n"},
  };
  for (const auto& c : cases) {
    StringStream t;
    ASSERT_TRUE(c.fn(t, OutputMode::Text));
    EXPECT_EQ(t.str(), c.text);
    StringStream j;
    ASSERT_TRUE(c.fn(j, OutputMode::JSON));
    EXPECT_EQ(j.str(), c.json);
    FailingStream f;
    EXPECT_TRUE(c.fn(f, OutputMode::Text)) << "a failed outcome line is not reported";
    EXPECT_EQ(f.attempts, 1);
  }
}

}  // namespace
}  // namespace ostrel::render
