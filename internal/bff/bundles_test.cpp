// The schema and skill calls over HTTP against the account fake: what they
// ask for, and every check on what comes back.
#include <map>
#include <string>

#include "internal/bff/test_support.h"
#include "internal/platform/text/text.h"

namespace ostrel::bff {
namespace {

using namespace testsupport;

// Each test uses the fixture's client, its fake server and ctx. malformed builds the whole text
// that an ErrMalformedResponse carries, so each case spells out only its own cause.
class Bundles : public ClientFixture {
 protected:
  std::string malformed(const std::string& what) { return "bff: malformed server response: " + what; }
};

// The version is quoted as a JSON string, but files is spliced in raw. A case can therefore pass
// an array of entries, or null, an object or nothing usable, exactly as the server would send it.
std::string skillBody(const std::string& version, const std::string& files) {
  return R"({"name":"boundaries-authoring","version":)" + platform::json::QuoteString(version) +
         R"(,"files":)" + files + "}";
}

// Both path and content are quoted. Quotes, blanks and line breaks in them reach the client as
// JSON escapes and must come back decoded.
std::string file(const std::string& path, const std::string& content) {
  return R"({"path":)" + platform::json::QuoteString(path) + R"(,"content":)" + platform::json::QuoteString(content) +
         "}";
}

// ---- schema ----

TEST_F(Bundles, SchemaRefusesAnyOtherFormatBeforeSending) {
  // Only the exact lowercase words are accepted. Another case, a trailing blank or the empty
  // string are all refused.
  for (const char* format : {"yaml", "JSON", "Cedar", "", "json "}) {
    auto r = client->Schema(ctx, format);
    ASSERT_FALSE(r.has_value()) << format;
    EXPECT_EQ(r.error().Text(), "bff: unknown schema format " + platform::text::Quote(format)) << format;
    // A refused format is the caller's mistake and not the server's, so it must not match
    // ErrMalformedResponse.
    EXPECT_FALSE(errors::Is(r.error(), ErrMalformedResponse)) << format;
  }
  // No case reached the fake: the format is checked before any request is built.
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(Bundles, CedarSchemaIsKeptExactlyAsAnswered) {
  // The leading line breaks and the trailing one must survive, so the Cedar text is kept
  // untrimmed.
  const std::string cedar = "\n\n  entity User;\n";
  fake.Push("schema", Answer::JSON(R"({"cedarSchema":)" + platform::json::QuoteString(cedar) +
                                   R"(,"jsonSchema":{"a":1}})"));
  auto s = client->Schema(ctx, "cedar");
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(s->Format, "cedar");
  EXPECT_EQ(s->Cedar, cedar);
  EXPECT_EQ(s->JSON, "");  // the other form is dropped
  auto reqs = fake.Requests("schema");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  // The base URL's /v1-beta prefix and the format as a query make the target. A GET carries no
  // body.
  EXPECT_EQ(reqs[0].target, "/v1-beta/boundaries/schema?format=cedar");
  EXPECT_EQ(reqs[0].body, "");
}

TEST_F(Bundles, JsonSchemaKeepsTheObjectsBytes) {
  const std::string raw = R"({ "entityTypes" : {"User": {}} , "x":"\u003c" })";
  fake.Push("schema", Answer::JSON(R"({"cedarSchema":"entity User;","jsonSchema":)" + raw + "}"));
  auto s = client->Schema(ctx, "json");
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(s->Format, "json");
  EXPECT_EQ(s->JSON, raw);
  EXPECT_EQ(s->Cedar, "");
  EXPECT_EQ(fake.Requests("schema").at(0).query, "format=json");
}

TEST_F(Bundles, SchemaWithoutTheFormAskedForIsMalformed) {
  struct C {
    const char* name;
    const char* format;
    std::string body;
    std::string text;
  };
  // A json request needs a non-empty object, and any other JSON type fails the same way. A cedar
  // request needs a string with more than blanks, where Unicode spaces count as blanks too. The
  // form not asked for never makes up for the missing one.
  const std::string noJSON = malformed("schema response has no jsonSchema object");
  const std::string noCedar = malformed("schema response has no cedarSchema");
  const C cases[] = {
      {"json absent", "json", R"({"cedarSchema":"entity User;"})", noJSON},
      {"json null", "json", R"({"jsonSchema":null})", noJSON},
      {"json empty object", "json", R"({"jsonSchema":{ }})", noJSON},
      {"json array", "json", R"({"jsonSchema":[{"a":1}]})", noJSON},
      {"json string", "json", R"({"jsonSchema":"{\"a\":1}"})", noJSON},
      {"json number", "json", R"({"jsonSchema":1})", noJSON},
      {"cedar absent", "cedar", R"({"jsonSchema":{"a":1}})", noCedar},
      {"cedar empty", "cedar", R"({"cedarSchema":""})", noCedar},
      {"cedar blanks and line breaks", "cedar", R"({"cedarSchema":" \n\t\r\n "})", noCedar},
      {"cedar unicode blanks", "cedar", R"({"cedarSchema":"\u00a0\u2003\u3000"})", noCedar},
  };
  for (const auto& c : cases) {
    fake.Push("schema", Answer::JSON(c.body));
    auto r = client->Schema(ctx, c.format);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), c.text) << c.name;
    // These failures are the server's, unlike a refused format, so they carry
    // ErrMalformedResponse.
    EXPECT_TRUE(errors::Is(r.error(), ErrMalformedResponse)) << c.name;
  }
  // A check failure is not repeated.
  EXPECT_EQ(fake.Requests("schema").size(), std::size(cases));
}

// A 503 is retried once and succeeds on the second answer. A 403 passes through as ErrForbidden. A
// cedarSchema that is a number fails while decoding, before the schema's own checks, so its text
// names the decode and not a missing field.
TEST_F(Bundles, SchemaIsRetriedAndPipelineErrorsPassUnchanged) {
  fake.Push("schema", Answer::Error(503, "UNAVAILABLE", "busy"));
  fake.Push("schema", Answer::JSON(R"({"cedarSchema":"entity User;"})"));
  auto s = client->Schema(ctx, "cedar");
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(fake.Requests("schema").size(), 2u);

  fake.Push("schema", Answer::Error(403, "FORBIDDEN", "no"));
  auto r = client->Schema(ctx, "cedar");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), ErrForbidden));

  fake.Push("schema", Answer::JSON(R"({"cedarSchema":5})"));
  r = client->Schema(ctx, "cedar");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), ErrMalformedResponse));
  // rfind with position 0 tests for a prefix. The decoder's own cause after the last colon is left
  // unpinned.
  EXPECT_EQ(r.error().Text().rfind(malformed("decode GET " + url("/boundaries/schema?format=cedar") + ": "), 0), 0u)
      << r.error().Text();
}

// ---- skill ----

TEST_F(Bundles, SkillBundleAsAnswered) {
  // SKILL.md appears twice; the later content replaces the earlier one, so two files remain.
  fake.Push("skill", Answer::JSON(skillBody(" ", "[" + file("SKILL.md", "# Skill\n") + "," +
                                                       file("references/a.md", "  a  ") + "," +
                                                       file("SKILL.md", "second") + "]")));
  auto s = client->Skill(ctx);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(s->Version, " ");  // a version of blanks is not empty
  // Content is kept as sent: the blanks around "a" stay.
  EXPECT_EQ(s->Files, (std::map<std::string, std::string>{{"SKILL.md", "second"}, {"references/a.md", "  a  "}}));
  auto reqs = fake.Requests("skill");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/v1-beta/boundaryConfiguration/skill");
}

// A doubled slash, a trailing slash and a leading ./ name the same file. The later entry wins with
// both its content and its own spelling as the key. A .. segment is not resolved, and letter case
// tells files apart.
TEST_F(Bundles, SkillKeepsTheLaterEntryForEverySpellingOfOneFile) {
  using Files = std::map<std::string, std::string>;
  struct C {
    const char* name;
    std::string files;
    Files want;
  };
  const C cases[] = {
      {"doubled slash after plain", "[" + file("a/b.md", "one") + "," + file("a//b.md", "two") + "]",
       {{"a//b.md", "two"}}},
      {"plain after doubled slash", "[" + file("a//b.md", "one") + "," + file("a/b.md", "two") + "]",
       {{"a/b.md", "two"}}},
      {"three spellings", "[" + file("SKILL.md/", "1") + "," + file("./SKILL.md", "2") + "," + file("SKILL.md", "3") + "]",
       {{"SKILL.md", "3"}}},
      {"an earlier spelling again", "[" + file("a.md", "1") + "," + file("./a.md", "2") + "," + file("a.md", "3") + "]",
       {{"a.md", "3"}}},
      {"dot-dot is not resolved", "[" + file("x/../b.md", "1") + "," + file("b.md", "2") + "]",
       {{"x/../b.md", "1"}, {"b.md", "2"}}},
      {"letter case differs", "[" + file("A.md", "1") + "," + file("a.md", "2") + "]", {{"A.md", "1"}, {"a.md", "2"}}},
  };
  for (const auto& c : cases) {
    fake.Push("skill", Answer::JSON(skillBody("1", c.files)));
    auto s = client->Skill(ctx);
    ASSERT_TRUE(s.has_value()) << c.name << ": " << s.error().Text();
    EXPECT_EQ(s->Files, c.want) << c.name;
  }
}

// Version comes first, then a files array with at least one entry. Then the entries are checked
// one by one, so the first bad entry decides. The running size total fails as soon as an entry
// pushes it past the limit, before any later entry is looked at.
TEST_F(Bundles, SkillChecksInOrder) {
  // Two halves of 2097152 bytes make exactly the 4194304-byte limit named in the error text, so
  // one byte more tips it over.
  const std::string half(2097152, 'x');
  struct C {
    const char* name;
    std::string body;
    std::string text;
  };
  const C cases[] = {
      {"empty version comes first", R"({"version":"","files":[]})", malformed("skill response has no version")},
      {"version absent", R"({"files":[{"path":"a","content":"b"}]})", malformed("skill response has no version")},
      {"files absent", R"({"version":"1"})", malformed("skill response has no files")},
      {"files null", R"({"version":"1","files":null})", malformed("skill response has no files")},
      {"files empty", R"({"version":"1","files":[]})", malformed("skill response has no files")},
      {"unnamed file", skillBody("1", "[" + file("a.md", "x") + "," + file("", "y") + "]"),
       malformed("skill response has an unnamed file")},
      {"blank content names its path", skillBody("1", "[" + file("a.md", "x") + "," + file("b \"q\".md", " \n\t") + "]"),
       malformed("skill file \"b \\\"q\\\".md\" is empty")},
      {"the first bad entry decides", skillBody("1", "[" + file("a.md", "") + "," + file("", "y") + "]"),
       malformed("skill file \"a.md\" is empty")},
      {"one byte over the total", skillBody("1", "[" + file("a.md", half) + "," + file("b.md", half + "y") + "]"),
       malformed("skill bundle exceeds 4194304 bytes")},
      {"duplicates count towards the total",
       skillBody("1", "[" + file("a.md", half) + "," + file("a.md", half) + "," + file("a.md", "z") + "]"),
       malformed("skill bundle exceeds 4194304 bytes")},
      {"the size is counted before the empty check of a later entry",
       skillBody("1", "[" + file("a.md", half + half + "y") + "," + file("", "") + "]"),
       malformed("skill bundle exceeds 4194304 bytes")},
  };
  for (const auto& c : cases) {
    fake.Push("skill", Answer::JSON(c.body));
    auto r = client->Skill(ctx);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), c.text) << c.name;
    EXPECT_TRUE(errors::Is(r.error(), ErrMalformedResponse)) << c.name;
  }
  // Each case made exactly one request: a malformed answer is not retried.
  EXPECT_EQ(fake.Requests("skill").size(), std::size(cases));
}

// 2097152 + 2097152 = 4194304, so the limit itself is inclusive.
TEST_F(Bundles, SkillBundleOfExactlyTheLimitIsAccepted) {
  const std::string half(2097152, 'x');
  fake.Push("skill", Answer::JSON(skillBody("2", "[" + file("a.md", half) + "," + file("b.md", half) + "]")));
  auto s = client->Skill(ctx);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(s->Files.at("a.md").size() + s->Files.at("b.md").size(), 4194304u);
}

// A 401 maps to ErrUnauthorized. files given as an object instead of an array fails in decoding,
// so the text carries "decode GET" and not one of the skill's own checks.
TEST_F(Bundles, SkillPipelineErrorsPassUnchanged) {
  fake.Push("skill", Answer::Error(401, "UNAUTHENTICATED", "who"));
  auto r = client->Skill(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), ErrUnauthorized));

  fake.Push("skill", Answer::JSON(R"({"version":"1","files":{"a":"b"}})"));
  r = client->Skill(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), ErrMalformedResponse));
  EXPECT_NE(r.error().Text().find("decode GET"), std::string::npos) << r.error().Text();
}

}  // namespace
}  // namespace ostrel::bff
