/*
 * Tests the JSON form, the canonical text with its hash, and the decoding of the three resource
 * kinds. The JSON tests pin exact member order, omission of empty members and refusal of bad kinds
 * or raw values. The hash tests pin the canonical text and its SHA-256 for escapes, invalid UTF-8,
 * number spelling and raw-item spacing, and check that the direct canonical writer agrees with
 * platform::json::Canonical of the written form over awkward strings. The decode tests cover round
 * trips, messages for a member of the wrong type, and strict mode.
 */
#include "entities/entities.h"

#include <gtest/gtest.h>

#include "entities/entities_testing.h"

namespace ostrel::entities {
namespace {

// Expected hashes are sha256sum of the canonical texts written out below.

Boundary ruleless() {
  // The smallest boundary: with no rules, vorlinRules is written as [], and the empty Name is
  // still written.
  Boundary b;
  b.ID = "b1";
  b.Enabled = true;
  b.Severity = "high";
  b.Enforcement = "block";
  return b;
}

using testing::listVar;
using testing::paramVar;

TEST(JSONForm, BoundaryWritesRequiredMembersAndAnEmptyRuleList) {
  Boundary b = ruleless();
  EXPECT_EQ(*b.MarshalJSON(),
            R"({"id":"b1","name":"","enabled":true,"severity":"high","enforcement":"block","vorlinRules":[]})");
  // Each optional member added here must appear at its fixed place in the member order.
  b.Description = "d";
  b.Tags = {"x"};
  b.Author = "me";
  b.Rules = {{"permit;"}};
  EXPECT_EQ(*b.MarshalJSON(),
            R"({"id":"b1","name":"","enabled":true,"description":"d","severity":"high","enforcement":"block",)"
            R"("tags":["x"],"author":"me","vorlinRules":[{"code":"permit;"}]})");
}

TEST(JSONForm, TaintWithOnlyIdAndEnabled) {
  // Only id and enabled are always written for a taint.
  Taint t{.ID = "pii", .Enabled = false};
  EXPECT_EQ(*t.MarshalJSON(), R"({"id":"pii","enabled":false})");
}

TEST(JSONForm, VariableWritesOnlyTheMembersOfItsKind) {
  Variable list = listVar({});
  // A list without items still writes "items":[], and the param members set below are dropped.
  list.Data.Items.reset();
  list.Data.Type = "ignored";
  list.Data.Value = "1";
  EXPECT_EQ(*list.MarshalJSON(), R"({"name":"v","kind":"list","data":{"elementType":"object","items":[]}})");

  Variable param = paramVar("n", "");
  param.Data.Value.reset();
  param.Data.ElementType = "ignored";
  // A param drops its list members, and a reset value is written as null.
  param.Data.Items = std::vector<Raw>{"1"};
  EXPECT_EQ(*param.MarshalJSON(), R"({"name":"n","kind":"param","data":{"type":"number","value":null}})");
  param.Data.Value = R"( {"b" : "<x>", "a":1} )";
  EXPECT_EQ(*param.MarshalJSON(),
            R"({"name":"n","kind":"param","data":{"type":"number","value":{"b":"\u003cx\u003e","a":1}}})");
}

TEST(JSONForm, UnsupportedKindsCannotBeWrittenOrHashed) {
  // Kinds are compared exactly, so a capitalised, empty or quote-and-newline kind fails both
  // marshalling and hashing.
  for (std::string kind : {"List", "", "PARAM", "li\"st\n"}) {
    Variable v = listVar({});
    v.Kind = kind;
    auto r = v.MarshalJSON();
    ASSERT_FALSE(r.has_value()) << kind;
    EXPECT_FALSE(Hash(v).has_value());
  }
  Variable v = listVar({});
  v.Kind = "List";
  EXPECT_EQ(v.MarshalJSON().error().Text(), R"(entities: unsupported variable kind "List" (want "list" or "param"))");
  v.Kind = "li\"st\n";
  // The kind is quoted with its quote mark and newline escaped.
  EXPECT_EQ(Hash(v).error().Text(), R"(entities: unsupported variable kind "li\"st\n" (want "list" or "param"))");
}

TEST(JSONForm, InvalidRawValueFailsTheWrite) {
  // None of these is a single JSON value, so each fails both as a param value and as a list item.
  for (Raw bad : {"", "{", "1 2", "nul"}) {
    EXPECT_FALSE(paramVar("n", bad).MarshalJSON().has_value()) << bad;
    EXPECT_FALSE(listVar({"1", bad}).MarshalJSON().has_value()) << bad;
  }
}

TEST(Hash, MatchesAnIndependentDigestOfTheCanonicalText) {
  struct Case {
    const char* name;
    Result<std::string> canonical;
    Result<std::string> hash;
    std::string wantCanonical;
    std::string wantHash;
  };
  Boundary b = ruleless();
  Taint t{.ID = "pii", .Enabled = false};
  // Canonicalising sorts the keys and removes the whitespace, while 1.0 keeps its spelling.
  Variable spaced = listVar({R"( { "b" : 1 , "a" : [ 1.0 , "x" ] } )", " 2 "});
  Variable p150 = paramVar("n", "1.50");
  Variable p15 = paramVar("n", "1.5");
  Boundary esc;
  esc.ID = "s";
  esc.Name = "n";
  esc.Enabled = true;
  // The literal is split after \x01 so that "e" is not read as a hex digit. The canonical text
  // escapes <, &, U+2028 and 0x01, writes tab as \t, and keeps é as its UTF-8 bytes.
  esc.Description = "a<b & c\u2028d\x01" "e\t\xC3\xA9";
  esc.Severity = "low";
  esc.Enforcement = "block";
  esc.Rules = {{"permit;"}};
  // 0xFF is not valid UTF-8, so it becomes EF BF BD, the encoding of U+FFFD.
  Taint bad{.ID = "t", .Enabled = true, .Name = "x\xFFy"};
  Variable rawEsc;
  rawEsc.Name = "esc";
  rawEsc.Kind = "list";
  rawEsc.Data.ElementType = "string";
  rawEsc.Data.Items = std::vector<Raw>{R"("\u0041\/")", "\"\xFE\""};

  const Case cases[] = {
      {"boundary without rules", Canonicalize(b), Hash(b),
       R"({"enabled":true,"enforcement":"block","id":"b1","name":"","severity":"high","vorlinRules":[]})",
       "0b145375003d9b09a238812ea3733a7decdf6a6019ae48ed212fba23aee39e21"},
      {"taint with id and enabled", Canonicalize(t), Hash(t), R"({"enabled":false,"id":"pii"})",
       "43ba908b6230a44c58fcf369d1820119b9e7dd5a7c80c02ccdf310c7df05ca23"},
      {"list with spaced, unsorted raw items", Canonicalize(spaced), Hash(spaced),
       R"({"data":{"elementType":"object","items":[{"a":[1.0,"x"],"b":1},2]},"kind":"list","name":"v"})",
       "f08775d4fa9717174a267e58b47f0cb9216ee9291ec96ba26fa726633b2a321d"},
      {"number 1.50", Canonicalize(p150), Hash(p150),
       R"({"data":{"type":"number","value":1.50},"kind":"param","name":"n"})",
       "b4c6cd9e72bf056d8aa55158f5b11c9e8b8cf87c4efbb4448bfcb3eb09dd9ce9"},
      {"number 1.5", Canonicalize(p15), Hash(p15), R"({"data":{"type":"number","value":1.5},"kind":"param","name":"n"})",
       "8ea40468449d2f104f0845ebac4ec353d9d2a406f91d72fbf5c90c2d7b55daa3"},
      {"escaped characters", Canonicalize(esc), Hash(esc),
       "{\"description\":\"a\\u003cb \\u0026 c\\u2028d\\u0001e\\t\xC3\xA9\",\"enabled\":true,\"enforcement\":"
       "\"block\",\"id\":\"s\",\"name\":\"n\",\"severity\":\"low\",\"vorlinRules\":[{\"code\":\"permit;\"}]}",
       "cd63307cc4424829c2a85694cb7e3e34bd2442ba09fefe99f44113d22e85009b"},
      {"invalid UTF-8 in a text", Canonicalize(bad), Hash(bad), "{\"enabled\":true,\"id\":\"t\",\"name\":\"x\xEF\xBF\xBDy\"}",
       "bb780719bacfa9cfb2945a3c622644e8bedd76ad0648fba4792936f5b7d92711"},
      {"escape spellings and invalid UTF-8 in raw items", Canonicalize(rawEsc), Hash(rawEsc),
       "{\"data\":{\"elementType\":\"string\",\"items\":[\"A/\",\"\xEF\xBF\xBD\"]},\"kind\":\"list\",\"name\":\"esc\"}",
       "559609aa9d18bddad066ab195479dd84b9f0c53298fd5fb450b518c573ec17ce"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.canonical.has_value()) << c.name;
    EXPECT_EQ(*c.canonical, c.wantCanonical) << c.name;
    ASSERT_TRUE(c.hash.has_value()) << c.name;
    EXPECT_EQ(*c.hash, c.wantHash) << c.name;
  }
  // Numbers keep their literal spelling, so 1.50 and 1.5 hash differently.
  EXPECT_NE(*Hash(p150), *Hash(p15));
}

TEST(Hash, EqualContentHashesAlike) {
  Boundary noTags = ruleless();
  Boundary emptyTags = ruleless();
  emptyTags.Tags = {};
  // An empty tag list is left out just as a missing one is.
  EXPECT_EQ(*Hash(noTags), *Hash(emptyTags));

  Variable sorted = listVar({R"({"a":[1.0,"x"],"b":1})", "2"});
  Variable spaced = listVar({R"( { "b" : 1 , "a" : [ 1.0 , "x" ] } )", " 2 "});
  EXPECT_EQ(*Hash(sorted), *Hash(spaced));

  Variable param = paramVar("n", "3");
  Variable paramWithListMembers = param;
  paramWithListMembers.Data.ElementType = "string";
  paramWithListMembers.Data.Items = std::vector<Raw>{"1"};
  // A param ignores any list members it carries.
  EXPECT_EQ(*Hash(param), *Hash(paramWithListMembers));
}

// The direct canonical writer of boundaries and taints must agree with the
// general route (write the JSON form, read it back, sort) on every text.
TEST(Hash, DirectCanonicalFormAgreesWithTheGeneralRoute) {
  // The NUL needs the explicit length 3, or the string would end before it. The set also holds
  // invalid bytes, a four-byte emoji and a cut-off three-byte sequence.
  const std::string texts[] = {"", "plain", "<&>", "\u2028\u2029", std::string("\x00\x1f\x7f", 3), "\xC3\xA9",
                               "\xFF\xFE", "tab\tnl\n", "\"quote\\", "\xF0\x9F\x98\x80", "\xE2\x82"};
  for (const auto& s : texts) {
    Boundary b = ruleless();
    b.Name = s;
    b.Description = s;
    b.Tags = {s, "t"};
    b.Author = s;
    b.Rules = {{s}, {"x"}};
    // QuoteString shows the failing text in a readable form.
    EXPECT_EQ(*Canonicalize(b), *platform::json::Canonical(*b.MarshalJSON())) << platform::json::QuoteString(s);
    Taint t{.ID = s, .Enabled = true, .Name = s, .Description = s, .Definition = s, .Source = s,
            .Severity = s, .Enforcement = s, .Tags = {s}, .Author = s};
    EXPECT_EQ(*Canonicalize(t), *platform::json::Canonical(*t.MarshalJSON())) << platform::json::QuoteString(s);
  }
}

TEST(Decode, RoundTripKeepsTheHash) {
  Boundary b = ruleless();
  b.Tags = {"a", "b"};
  b.Rules = {{"permit(principal, action, resource);\n"}};
  auto back = ParseJSON<Boundary>(*b.MarshalJSON(), true);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, b);
  EXPECT_EQ(*Hash(*back), *Hash(b));

  Variable v = listVar({R"({"b":1,"a":2})", "1.50", "\"s\""});
  auto vb = ParseJSON<Variable>(*v.MarshalJSON(), true);
  ASSERT_TRUE(vb.has_value()) << vb.error().Text();
  EXPECT_EQ(*Hash(*vb), *Hash(v));

  Variable p = paramVar("n", "null");
  auto pb = ParseJSON<Variable>(*p.MarshalJSON(), true);
  ASSERT_TRUE(pb.has_value());
  // A raw null decodes as the text "null", not as a missing value.
  EXPECT_EQ(pb->Data.Value, std::optional<Raw>("null"));
}

TEST(Decode, AListMemberOfAnotherKindNamesWhatItFound) {
  struct Case {
    std::string json, want;
  };
  // Each message names the type actually found: text, an object or a number.
  const Case boundaries[] = {
      {R"({"id":"x","vorlinRules":"permit"})", R"(json: field "vorlinRules": expected a list, got text)"},
      {R"({"id":"x","vorlinRules":{}})", R"(json: field "vorlinRules": expected a list, got an object)"},
      {R"({"id":"x","vorlinRules":[7]})", R"(json: expected an object, got a number)"},
  };
  for (const auto& c : boundaries) {
    auto got = ParseJSON<Boundary>(c.json, false);
    ASSERT_FALSE(got.has_value()) << c.json;
    EXPECT_EQ(got.error().Text(), c.want);
  }
  auto v = ParseJSON<Variable>(R"({"name":"n","kind":"list","data":{"items":true}})", false);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().Text(), R"(json: field "items": expected a list, got a boolean)");
}

TEST(Decode, StrictRefusesUnknownMembersAtEveryLevel) {
  EXPECT_FALSE(ParseJSON<Taint>(R"({"id":"x","enabled":true,"colour":"red"})", true).has_value());
  // Without strict, the unknown member is ignored.
  EXPECT_TRUE(ParseJSON<Taint>(R"({"id":"x","enabled":true,"colour":"red"})", false).has_value());
  // Strict mode also refuses an unknown member inside a rule.
  EXPECT_FALSE(ParseJSON<Boundary>(R"({"id":"x","vorlinRules":[{"code":"c","extra":1}]})", true).has_value());
  EXPECT_FALSE(
      ParseJSON<Variable>(R"({"name":"x","kind":"list","data":{"elementType":"s","items":[],"size":1}})", true)
          .has_value());
  // A member of the wrong type fails even without strict.
  EXPECT_FALSE(ParseJSON<Boundary>(R"({"id":"x","enabled":"yes"})", false).has_value());
}

}  // namespace
}  // namespace ostrel::entities
