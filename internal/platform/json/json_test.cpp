/*
 * Checks the JSON layer with GoogleTest, mostly through tables that pair an input with the exact
 * expected text, so any change to an error wording, an escape or a layout fails a row. Parse,
 * Validate, Compact, Canonical and AppendCanonical are held to one grammar and one set of error
 * texts. Cross-checks require Validate to match Parse and Canonical to match a sorted compact
 * Marshal of the parsed tree. The Writer and ObjectReader tests chain calls the way records use
 * them, then look at what Finish gives. Every test builds its own inputs, so none depends on
 * another's order.
 */
#include "internal/platform/json/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::platform::json {
namespace {

// ---- Parse: grammar ----

struct ParseFailCase {
  // input goes to Parse whole; message must equal the error's Text() exactly.
  std::string input;
  std::string message;
};

class ParseFails : public ::testing::TestWithParam<ParseFailCase> {};

// ASSERT_FALSE stops before error() is read, so a row that wrongly parses reports its input
// instead of reading an error that is not there.
TEST_P(ParseFails, WithGoStyleMessage) {
  auto r = Parse(GetParam().input);
  ASSERT_FALSE(r.has_value()) << GetParam().input;
  EXPECT_EQ(r.error().Text(), GetParam().message) << GetParam().input;
}

// Input that stops early gives "unexpected end of JSON input" wherever it stops, while a bad byte
// is named with the parser's context at that point. "01" fails after the top-level value because
// "0" is already a whole number, and "1.e3" fails because a digit must follow the point.
INSTANTIATE_TEST_SUITE_P(
    Grammar, ParseFails,
    ::testing::Values(
        ParseFailCase{"", "unexpected end of JSON input"},
        ParseFailCase{" \n\t ", "unexpected end of JSON input"},
        ParseFailCase{"[1,2", "unexpected end of JSON input"},
        ParseFailCase{"{", "unexpected end of JSON input"},
        ParseFailCase{R"({"a")", "unexpected end of JSON input"},
        ParseFailCase{R"({"a":)", "unexpected end of JSON input"},
        ParseFailCase{R"("abc)", "unexpected end of JSON input"},
        ParseFailCase{R"("\u12)", "unexpected end of JSON input"},
        ParseFailCase{"-", "unexpected end of JSON input"},
        ParseFailCase{"1.", "unexpected end of JSON input"},
        ParseFailCase{"1e+", "unexpected end of JSON input"},
        ParseFailCase{"tru", "unexpected end of JSON input"},
        ParseFailCase{"x", "invalid character 'x' looking for beginning of value"},
        ParseFailCase{"+1", "invalid character '+' looking for beginning of value"},
        ParseFailCase{"NaN", "invalid character 'N' looking for beginning of value"},
        ParseFailCase{"'a'", R"(invalid character '\'' looking for beginning of value)"},
        ParseFailCase{"\x01", R"(invalid character '\x01' looking for beginning of value)"},
        // A byte >= 0x80 is named as the character with that code point (a BOM's first byte).
        ParseFailCase{"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value"},
        ParseFailCase{"[1,]", "invalid character ']' looking for beginning of value"},
        ParseFailCase{R"({"a" 1})", "invalid character '1' after object key"},
        ParseFailCase{R"({"a"})", "invalid character '}' after object key"},
        ParseFailCase{R"({1:2})", "invalid character '1' looking for beginning of object key string"},
        ParseFailCase{R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
        ParseFailCase{R"({"a":1 "b":2})", R"(invalid character '"' after object key:value pair)"},
        ParseFailCase{"[1 2]", "invalid character '2' after array element"},
        ParseFailCase{R"({"a":1}})", "invalid character '}' after top-level value"},
        ParseFailCase{"1 x", "invalid character 'x' after top-level value"},
        ParseFailCase{"01", "invalid character '1' after top-level value"},
        ParseFailCase{"{} {}", "invalid character '{' after top-level value"},
        ParseFailCase{"-x", "invalid character 'x' in numeric literal"},
        ParseFailCase{"1.e3", "invalid character 'e' after decimal point in numeric literal"},
        ParseFailCase{"1ex", "invalid character 'x' in exponent of numeric literal"},
        ParseFailCase{"trUe", "invalid character 'U' in literal true (expecting 'u')"},
        ParseFailCase{"fals0", "invalid character '0' in literal false (expecting 'e')"},
        ParseFailCase{"nulx", "invalid character 'x' in literal null (expecting 'l')"},
        ParseFailCase{"\"a\nb\"", R"(invalid character '\n' in string literal)"},
        ParseFailCase{"\"a\x1f\"", R"(invalid character '\x1f' in string literal)"},
        ParseFailCase{R"("\x")", "invalid character 'x' in string escape code"},
        ParseFailCase{R"("\U0041")", "invalid character 'U' in string escape code"},
        ParseFailCase{R"("\u12G4")", R"(invalid character 'G' in \u hexadecimal character escape)"}));

// Only blank, tab, line feed and carriage return are stripped; vertical tab and form feed stay,
// and an all-space input gives an empty view.
TEST(Space, IsOnlyWhatTheGrammarAllowsBetweenTokens) {
  EXPECT_EQ(TrimSpace(" \t\r\n[1] \n"), "[1]");
  EXPECT_EQ(TrimSpace("\v1\f"), "\v1\f");
  EXPECT_EQ(TrimSpace(" \n "), "");
}

TEST(Parse, KindsAndValues) {
  auto r = Parse(R"( {"s":"x","n":-12.5e-3,"t":true,"f":false,"z":null,"a":[1,[]],"o":{}} )");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  const Value& v = *r;
  ASSERT_TRUE(v.IsObject());
  ASSERT_EQ(v.members.size(), 7u);
  EXPECT_EQ(v.Find("s")->text, "x");
  EXPECT_EQ(v.Find("n")->kind, Value::Kind::Number);
  EXPECT_EQ(v.Find("n")->text, "-12.5e-3");
  EXPECT_TRUE(v.Find("t")->boolean);
  EXPECT_EQ(v.Find("f")->kind, Value::Kind::Bool);
  EXPECT_FALSE(v.Find("f")->boolean);
  EXPECT_TRUE(v.Find("z")->IsNull());
  EXPECT_EQ(v.Find("a")->items.size(), 2u);
  EXPECT_TRUE(v.Find("a")->items[1].IsArray());
  EXPECT_TRUE(v.Find("o")->IsObject());
  EXPECT_EQ(v.Find("missing"), nullptr);
  // Find on a string, or on any other non-object, answers nullptr instead of failing.
  EXPECT_EQ(v.Find("s")->Find("s"), nullptr);
}

TEST(Parse, NumberLiteralsKeptAsWritten) {
  // Trailing zeros, signed zero, an upper-case exponent and a 30-digit integer past 64 bits must
  // all come back from Marshal byte for byte.
  for (std::string lit : {"1.50", "1e3", "-0", "1E+03", "0.0", "-0.000e-0", "123456789012345678901234567890"}) {
    // The blanks around the literal are not part of the Number's text.
    auto r = Parse(" " + lit + " ");
    ASSERT_TRUE(r.has_value()) << lit;
    EXPECT_EQ(r->kind, Value::Kind::Number);
    EXPECT_EQ(r->text, lit);
    EXPECT_EQ(Marshal(*r), lit);
  }
}

TEST(Parse, RepeatedKeyKeepsFirstPositionAndLastValue) {
  auto r = Parse(R"({"a":1,"b":2,"a":{"x":3},"c":4,"b":5})");
  ASSERT_TRUE(r.has_value());
  // The repeated "a" stays first but holds its last value {"x":3}, and "b" stays second holding 5.
  EXPECT_EQ(Marshal(*r), R"({"a":{"x":3},"b":5,"c":4})");

  // Larger objects take another path to find repeats.
  std::string big = "{";
  // Forty distinct keys k0 to k39, then repeats of k3 and k39, so the member count must stay 40.
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  big += R"("k3":"last","k39":true})";
  auto rb = Parse(big);
  ASSERT_TRUE(rb.has_value());
  ASSERT_EQ(rb->members.size(), 40u);
  EXPECT_EQ(rb->members[3].key, "k3");
  // k3 keeps index 3 and now holds the decoded string, while its neighbour k4 still holds its own
  // literal.
  EXPECT_EQ(rb->members[3].value.text, "last");
  EXPECT_EQ(rb->members[39].key, "k39");
  EXPECT_TRUE(rb->members[39].value.boolean);
  EXPECT_EQ(rb->members[4].value.text, "4");
}

TEST(Parse, RecordsOffsetsOfEveryValue) {
  const std::string src = R"(  {"a": [1, "x\n"], "b" : {"c":null}}  )";
  auto r = Parse(src);
  ASSERT_TRUE(r.has_value());
  // The root's range leaves out the blanks around it; inner ranges keep inner spacing and escapes
  // as written, as the "x\n" item shows.
  EXPECT_EQ(RawText(src, *r), R"({"a": [1, "x\n"], "b" : {"c":null}})");
  const Value* a = r->Find("a");
  EXPECT_EQ(RawText(src, *a), R"([1, "x\n"])");
  EXPECT_EQ(RawText(src, a->items[0]), "1");
  EXPECT_EQ(RawText(src, a->items[1]), R"("x\n")");
  EXPECT_EQ(RawText(src, *r->Find("b")), R"({"c":null})");
  EXPECT_EQ(RawText(src, *r->Find("b")->Find("c")), "null");
}

// ---- Parse: string decoding ----

struct DecodeCase {
  // The literal includes its quotes; text holds the bytes Parse must decode it to.
  std::string literal;  // a JSON string literal
  std::string text;     // its decoded bytes
};

class Decodes : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decodes, StringLiteral) {
  auto r = Parse(GetParam().literal);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_TRUE(r->IsString());
  EXPECT_EQ(r->text, GetParam().text) << GetParam().literal;
}

INSTANTIATE_TEST_SUITE_P(
    Strings, Decodes,
    ::testing::Values(DecodeCase{R"("plain")", "plain"},
                      DecodeCase{R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
                      DecodeCase{R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
                      DecodeCase{R"("\u0000")", std::string(1, '\0')},
                      // surrogate pairs combine; lone halves read as U+FFFD
                      DecodeCase{R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
                      DecodeCase{R"("\ud83d")", "\xEF\xBF\xBD"},
                      DecodeCase{R"("\ude00")", "\xEF\xBF\xBD"},
                      DecodeCase{R"("\ud83dx")", "\xEF\xBF\xBDx"},
                      DecodeCase{R"("\ud83d\u0041")", "\xEF\xBF\xBD" "A"},
                      DecodeCase{R"("\ud83d\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
                      // raw UTF-8 kept; each invalid byte read as U+FFFD
                      DecodeCase{"\"caf\xC3\xA9\"", "caf\xC3\xA9"},
                      DecodeCase{"\"a\xFF" "b\"", "a\xEF\xBF\xBD" "b"},
                      DecodeCase{"\"\xC3\"", "\xEF\xBF\xBD"},
                      DecodeCase{"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
                      DecodeCase{"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
                      DecodeCase{"\"\xEF\xBF\xBD\"", "\xEF\xBF\xBD"}));

TEST(Parse, KeysAreDecoded) {
  // Keys go through the same decoding as values, so Find takes the decoded key: the escape and the
  // \n are matched as the bytes they stand for.
  auto r = Parse(R"({"\u0061b\n":1})");
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(r->Find("ab\n"), nullptr);
  auto r2 = Parse("{\"a\xFF\":2}");
  ASSERT_TRUE(r2.has_value());
  // An invalid byte in a key becomes the replacement character too.
  EXPECT_NE(r2->Find("a\xEF\xBF\xBD"), nullptr);
}

// ---- Parse: depth cap ----

TEST(Parse, DeepNestingFailsCleanly) {
  // At 100000 levels the error names the opening byte that passes the cap, not the end of input.
  const std::string deepArray = std::string(100000, '[') + std::string(100000, ']');
  auto r = Parse(deepArray);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "invalid character '[' exceeded max depth");

  std::string deepObject;
  for (int i = 0; i < 100000; ++i) deepObject += R"({"a":)";
  auto r2 = Parse(deepObject);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().Text(), "invalid character '{' exceeded max depth");

  // Truncated deep input: the cap is reached before the end.
  auto r3 = Parse(std::string(5000, '['));
  ASSERT_FALSE(r3.has_value());
  EXPECT_EQ(r3.error().Text(), "invalid character '[' exceeded max depth");
}

TEST(Parse, DepthCapIsInclusive) {
  auto nested = [](int n) { return std::string(static_cast<std::size_t>(n), '[') + std::string(static_cast<std::size_t>(n), ']'); };
  // The cap counts levels inclusively: 1000 nested arrays pass under the default, 1001 fail.
  EXPECT_TRUE(Parse(nested(1000)).has_value());
  EXPECT_FALSE(Parse(nested(1001)).has_value());
  ParseOptions three;
  three.maxDepth = 3;
  // With maxDepth 3, array, object and array make three levels and pass; an object inside the
  // innermost array is a fourth and fails.
  EXPECT_TRUE(Parse(R"([{"a":[]}])", three).has_value());
  auto r = Parse(R"([{"a":[{}]}])", three);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "invalid character '{' exceeded max depth");
  // A scalar opens no level, so even a cap of 0 accepts it.
  EXPECT_TRUE(Parse(R"("scalar")", ParseOptions{0}).has_value());
}

TEST(Validate, AcceptsAndRefusesWhatParseDoesWithItsErrors) {
  // The inputs cover a duplicate key, a trailing comma, empty input, a broken literal, two values,
  // and nesting at and just past the default cap.
  const std::string inputs[] = {
      R"({"a": [1, {"b": "\u00e9"}], "a": null} )",
      R"({"a":1,})",
      "",
      R"({"a": tru})",
      "{} {}",
      std::string(1000, '[') + std::string(1000, ']'),
      std::string(1001, '[') + std::string(1001, ']'),
  };
  for (const auto& in : inputs) {
    auto parsed = Parse(in);
    auto checked = Validate(in);
    // substr(0, 40) keeps failure messages short for the thousand-bracket inputs.
    EXPECT_EQ(checked.has_value(), parsed.has_value()) << in.substr(0, 40);
    if (!parsed) {
      EXPECT_EQ(checked.error().Text(), parsed.error().Text()) << in.substr(0, 40);
    }
  }
  ParseOptions three;
  three.maxDepth = 3;
  EXPECT_EQ(Validate(R"([{"a":[{}]}])", three).error().Text(), "invalid character '{' exceeded max depth");
}

// ---- String escaping ----

struct EscapeCase {
  std::string in;
  std::string quoted;
};

class Escapes : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(Escapes, AsTheWriterDefault) {
  // Both spellings must agree, and AppendString must add after the "x" already in out rather than
  // replace it.
  EXPECT_EQ(QuoteString(GetParam().in), GetParam().quoted);
  std::string out = "x";
  AppendString(out, GetParam().in);
  EXPECT_EQ(out, "x" + GetParam().quoted);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Escapes,
    ::testing::Values(EscapeCase{"", R"("")"},
                      EscapeCase{"plain text", R"("plain text")"},
                      EscapeCase{"\"", R"("\"")"},
                      EscapeCase{"\\", R"("\\")"},
                      EscapeCase{"/", R"("/")"},
                      EscapeCase{"\b\f\n\r\t", R"("\b\f\n\r\t")"},
                      EscapeCase{"\x01", R"("\u0001")"},
                      EscapeCase{std::string(1, '\0'), R"("\u0000")"},
                      EscapeCase{"\x1f\x0b", R"("\u001f\u000b")"},
                      EscapeCase{"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
                      EscapeCase{"\xE2\x80\xA8", R"("\u2028")"},
                      EscapeCase{"\xE2\x80\xA9", R"("\u2029")"},
                      EscapeCase{"\xE2\x80\xAA", "\"\xE2\x80\xAA\""},  // U+202A stays raw
                      EscapeCase{"\x7f", "\"\x7f\""},
                      EscapeCase{"\xC2\x80", "\"\xC2\x80\""},
                      EscapeCase{"\xC3\xA9", "\"\xC3\xA9\""},
                      EscapeCase{"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
                      EscapeCase{"a\xFF" "b", R"("a\ufffdb")"},
                      EscapeCase{"\xC3", R"("\ufffd")"},
                      EscapeCase{"\xE2\x80", R"("\ufffd\ufffd")"},
                      EscapeCase{"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"}));

// Long texts put each special byte at every offset around the 16-byte blocks
// that the scanners skip at a time.
TEST(Strings, SpecialBytesAtEveryOffset) {
  struct Special {
    std::string raw;     // the text's bytes
    std::string quoted;  // as QuoteString writes them
  };
  // Each byte QuoteString escapes, plus two it must leave alone, paired with its exact output.
  const std::vector<Special> escapes = {
      {"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"},        {"\x01", "\\u0001"},
      {"<", "\\u003c"},  {"&", "\\u0026"},  {"\xE2\x80\xA8", "\\u2028"}, {"\xFF", "\\ufffd"},
      {"\xC3\xA9", "\xC3\xA9"}, {"\x7f", "\x7f"},
  };
  // spelled is how the character sits inside a literal, decoded is what Parse makes of it, and
  // compacted is what Compact writes: Compact keeps escape spellings and invalid bytes as written
  // but escapes < and U+2029.
  struct Literal {
    std::string spelled;  // inside a JSON string literal
    std::string decoded;
    std::string compacted;
  };
  const std::vector<Literal> literals = {
      {"\\n", "\n", "\\n"},
      {"\\u0041", "A", "\\u0041"},
      {"\\ud83d\\ude00", "\xF0\x9F\x98\x80", "\\ud83d\\ude00"},
      {"\xFF", "\xEF\xBF\xBD", "\xFF"},
      {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},
      {"<", "<", "\\u003c"},
      {"\xE2\x80\xA9", "\xE2\x80\xA9", "\\u2029"},
  };
  // The filler is always 40 bytes, split around the special one, so over pos 0 to 39 the special
  // byte lands at every position within and across the 16-byte blocks, including the partial block
  // at the end.
  for (std::size_t pos = 0; pos < 40; ++pos) {
    const std::string pre(pos, 'a');
    const std::string post(40 - pos, 'b');
    for (const Special& sp : escapes) {
      EXPECT_EQ(QuoteString(pre + sp.raw + post), "\"" + pre + sp.quoted + post + "\"") << pos << " " << sp.quoted;
    }
    for (const Literal& l : literals) {
      const std::string lit = "\"" + pre + l.spelled + post + "\"";
      auto v = Parse(lit);
      ASSERT_TRUE(v.has_value()) << pos << " " << l.spelled;
      EXPECT_EQ(v->text, pre + l.decoded + post) << pos << " " << l.spelled;
      EXPECT_EQ(Compact(lit).value(), "\"" + pre + l.compacted + post + "\"") << pos << " " << l.spelled;
    }
    // A control byte must be refused at every offset, whether the block scan or the byte-by-byte
    // tail meets it.
    auto bad = Parse("\"" + pre + "\x01" + post + "\"");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().Text(), R"(invalid character '\x01' in string literal)") << pos;
    // An unclosed string of any length ends the input inside the literal.
    auto open = Parse("\"" + pre);
    ASSERT_FALSE(open.has_value());
    EXPECT_EQ(open.error().Text(), "unexpected end of JSON input") << pos;
  }
}

// ---- Compact ----

struct CompactCase {
  std::string in;
  std::string out;
};

class Compacts : public ::testing::TestWithParam<CompactCase> {};

TEST_P(Compacts, KeepsSpellingsAndEscapesHTML) {
  auto r = Compact(GetParam().in);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, GetParam().out);
}

// White space goes only outside strings. Number spellings such as 2.50 and -0, escapes such as \/,
// a raw invalid byte and a duplicate key all survive, while <, >, & and U+2028/U+2029 are escaped.
INSTANTIATE_TEST_SUITE_P(
    Table, Compacts,
    ::testing::Values(CompactCase{" { \"b\" : [ 1 , 2.50 ] ,\n\t\"a\" : { } } ", R"({"b":[1,2.50],"a":{}})"},
                      CompactCase{R"("\u0041\/\n")", R"("\u0041\/\n")"},
                      CompactCase{R"(" a  b ")", R"(" a  b ")"},
                      CompactCase{R"(["<", ">&"])", R"(["\u003c","\u003e\u0026"])"},
                      CompactCase{"\"\xE2\x80\xA8\xE2\x80\xA9\"", R"("\u2028\u2029")"},
                      CompactCase{"\"\xC3\xA9\"", "\"\xC3\xA9\""},
                      CompactCase{"\"a\xFF\"", "\"a\xFF\""},
                      CompactCase{" -0 ", "-0"},
                      CompactCase{"[1e3,true,false,null]", "[1e3,true,false,null]"},
                      CompactCase{R"({"a":1,"a":2})", R"({"a":1,"a":2})"}));

// ---- ValueEnd and SkipStringPlain: for a reader that follows the text itself ----

TEST(ValueEnd, EndsAfterTheFirstValueWhateverFollows) {
  // Offsets count from the start of src, leading blanks included: in '  ["x", 2]{}' the array
  // takes bytes 2 to 9, so the end is 10. A '}' inside a string does not close the object, and
  // whatever follows the value, even a second value, is not read.
  const std::size_t none = std::string_view::npos;
  const std::pair<std::string, std::size_t> cases[] = {
      {R"({"a":[1,{"b":"}"}]} trailing)", 19},
      {R"(  ["x", 2]{})", 10},
      {R"("a\"b" ,)", 6},
      {"12 ", 2},
      {"true,", 4},
      {R"({"a":[1,)", none},   // the text ends inside the value
      {R"({"a" 1})", none},    // the grammar breaks inside it
      {R"("abc)", none},
      {"", none},
  };
  for (const auto& [src, want] : cases) EXPECT_EQ(ValueEnd(src), want) << src;
  // [[[]]] needs three levels, so a cap of 2 gives npos while a cap of 3 finds the end at 6.
  EXPECT_EQ(ValueEnd("[[[]]]", ParseOptions{2}), none) << "nesting beyond the limit";
  EXPECT_EQ(ValueEnd("[[[]]]", ParseOptions{3}), 6u);
}

TEST(SkipStringPlain, StopsAtWhatEndsOrEscapesPlainText) {
  const std::string run(40, 'a');  // long enough for the sixteen-byte steps
  // 0x7f counts as plain, so "ab\x7f\"" stops at the quote at 3, while the lead byte 0xc3 stops at
  // 2. The 40-byte runs take two full sixteen-byte steps and a tail, and the tab at 17 falls
  // inside the second step.
  const std::pair<std::string, std::size_t> cases[] = {
      {"abc\"def", 3},    {"abc\\n", 3},        {"ab\x1f", 2},     {"ab\x7f\"", 3},
      {"ab\xc3\xa9", 2},   {"abc", 3},           {run + "\"", 40}, {run + "\x80", 40},
      {run + run, 80},     {run.substr(0, 17) + "\t" + run, 17},
  };
  for (const auto& [text, want] : cases) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    EXPECT_EQ(SkipStringPlain(bytes, 0, text.size()), want) << text;
  }
  const std::string s = "ab\"cd" + run;
  // Starting at i = 3 passes over the quote at 2, and with no stop byte after it the answer is n.
  EXPECT_EQ(SkipStringPlain(reinterpret_cast<const unsigned char*>(s.data()), 3, s.size()), s.size()) << "from i";
}

TEST(Compact, RefusesInvalidInput) {
  struct Case {
    std::string in;
    std::string message;
  };
  // Compact refuses what Parse refuses, with the same texts; a single-quoted key fails where an
  // object key string must begin.
  for (const Case& c : std::vector<Case>{
           {"", "unexpected end of JSON input"},
           {"{", "unexpected end of JSON input"},
           {"[1] x", "invalid character 'x' after top-level value"},
           {"{'a':1}", R"(invalid character '\'' looking for beginning of object key string)"},
           {"[1,]", "invalid character ']' looking for beginning of value"},
       }) {
    auto r = Compact(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Text(), c.message) << c.in;
  }
}

// ---- Reindent ----

TEST(Reindent, TwoBlanksPerLevel) {
  auto r = Reindent(R"( {"a":[1, {"b":"<x>"}],"e":{},"f":[ ],"g":{"h":null}} )");
  ASSERT_TRUE(r.has_value());
  // Two blanks per level and one blank after each colon; "[ ]" becomes [], empty containers stay
  // on one line, "<x>" is not escaped, and no newline follows the last brace.
  EXPECT_EQ(*r,
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"b\": \"<x>\"\n"
            "    }\n"
            "  ],\n"
            "  \"e\": {},\n"
            "  \"f\": [],\n"
            "  \"g\": {\n"
            "    \"h\": null\n"
            "  }\n"
            "}");
}

TEST(Reindent, ScalarsAndFailures) {
  // Scalars lose their surrounding blanks but keep their spelling, escapes included.
  EXPECT_EQ(Reindent("  1.50\n").value(), "1.50");
  EXPECT_EQ(Reindent(R"("\u0041")").value(), R"("\u0041")");
  EXPECT_EQ(Reindent("[]").value(), "[]");
  auto r = Reindent("{\"a\":}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "invalid character '}' looking for beginning of value");
}

// ---- Marshal ----

Value sample() {
  // Members are declared out of order, and "m" holds y before b, so sorting shows at the inner
  // level as well.
  return Value::Object({
      {"z", Value::Number("1.0")},
      {"a", Value::Array({Value::String("x<"), Value::Null(), Value::Bool(true), Value::Array()})},
      {"m", Value::Object({{"y", Value::Bool(false)}, {"b", Value::Object()}})},
  });
}

TEST(Marshal, CompactInDeclaredOrder) {
  EXPECT_EQ(Marshal(sample()), R"({"z":1.0,"a":["x\u003c",null,true,[]],"m":{"y":false,"b":{}}})");
}

TEST(Marshal, SortedAtEveryLevel) {
  // Sorted reorders every level: the root to a, m, z and the inner object to b, y.
  EXPECT_EQ(Marshal(sample(), Indent::None, KeyOrder::Sorted),
            R"({"a":["x\u003c",null,true,[]],"m":{"b":{},"y":false},"z":1.0})");
}

TEST(Marshal, IndentedLayout) {
  EXPECT_EQ(Marshal(sample(), Indent::TwoBlanks),
            "{\n"
            "  \"z\": 1.0,\n"
            "  \"a\": [\n"
            "    \"x\\u003c\",\n"
            "    null,\n"
            "    true,\n"
            "    []\n"
            "  ],\n"
            "  \"m\": {\n"
            "    \"y\": false,\n"
            "    \"b\": {}\n"
            "  }\n"
            "}");
  // An empty container stays {} even when indented, and Marshal adds no trailing newline.
  EXPECT_EQ(Marshal(Value::Object(), Indent::TwoBlanks), "{}");
  EXPECT_EQ(Marshal(Value::String("s"), Indent::TwoBlanks), R"("s")");
}

// ---- Canonical ----

struct CanonicalCase {
  std::string in;
  std::string out;
};

class Canonicalises : public ::testing::TestWithParam<CanonicalCase> {};

TEST_P(Canonicalises, Text) {
  auto r = Canonical(GetParam().in);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Canonicalises,
    ::testing::Values(
        CanonicalCase{R"({ "b" : 1, "a" : { "d" : [ {"z":1,"y":2} ], "c" : null } })",
                      R"({"a":{"c":null,"d":[{"y":2,"z":1}]},"b":1})"},
        CanonicalCase{R"("\u0041\/")", R"("A/")"},
        CanonicalCase{R"(["\u003c", "<", "\u2028"])", R"(["\u003c","\u003c","\u2028"])"},
        CanonicalCase{"\"a\xFF" "b\"", "\"a\xEF\xBF\xBD" "b\""},
        CanonicalCase{R"("a\ufffdb")", "\"a\xEF\xBF\xBD" "b\""},
        CanonicalCase{R"("\u00e9\u0001\u007f")", "\"\xC3\xA9\\u0001\x7f\""},
        CanonicalCase{R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
        // byte-wise key order, shorter prefix first
        CanonicalCase{"{\"\xC3\xA9\":1,\"z\":2,\"Z\":3,\"aa\":4,\"a\":5,\"\":6}",
                      "{\"\":6,\"Z\":3,\"a\":5,\"aa\":4,\"z\":2,\"\xC3\xA9\":1}"},
        CanonicalCase{"[1.0, 1e3, -0, 1.50]", "[1.0,1e3,-0,1.50]"},
        CanonicalCase{R"({"k":{}, "l":[]})", R"({"k":{},"l":[]})"}));

// Canonical takes a shorter road than Parse and Marshal; both must agree.
TEST(Canonical, EqualsSortedMarshalOfTheParsedTree) {
  std::string longKeys = "{";
  // i % 7 gives only seven distinct keys, each spelled with an escape, so most of the forty
  // members are duplicates that must be decoded before they can be matched.
  for (int i = 40; i > 0; --i) longKeys += "\"key\\u00e9" + std::to_string(i % 7) + "\":" + std::to_string(i) + ",";
  // The final member adds a key with an escaped zero byte, a lone surrogate, and U+2028 next to <
  // in a longer string.
  longKeys += R"("last":[{"b\u0000":"x\ud83d","a":"\u2028<tail of a long enough string>"}]})";
  const std::vector<std::string> corpus = {
      "null",
      " true ",
      R"("\u0041\/ \ud83d\ude00 \ud800 <&> \u007f")",
      "\"caf\xC3\xA9 \xFF \xE2\x80\xA8 a string that runs past sixteen bytes\"",
      R"({"b":{"d":1,"c":[{"z":null,"y":false}]},"a":[],"e":{},"a":-0.0e+1})",
      R"({"\u0062":1,"b":2,"a\u0000":3,"a":4,"":5})",
      "{\"\xFF\":1,\"\xEF\xBF\xBD\":2}",
      R"([[[[{"k":[1,2,{"j":{"i":"deep"}}]}]]]])",
      longKeys,
  };
  for (const std::string& text : corpus) {
    auto v = Parse(text);
    ASSERT_TRUE(v.has_value()) << text;
    auto c = Canonical(text);
    ASSERT_TRUE(c.has_value()) << text;
    // Canonical must write exactly what a sorted compact Marshal of the parsed tree writes.
    EXPECT_EQ(*c, Marshal(*v, Indent::None, KeyOrder::Sorted)) << text;
  }
}

TEST(Canonical, ReportsParseErrors) {
  auto r = Canonical(R"({"a":1,})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "invalid character '}' looking for beginning of object key string");
  // 1001 levels exceed the default cap, which Canonical applies as Parse does.
  auto deep = Canonical(std::string(1001, '[') + std::string(1001, ']'));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().Text(), "invalid character '[' exceeded max depth");
  EXPECT_EQ(Canonical("").error().Text(), "unexpected end of JSON input");
}

// Values are appended one after another, as a record's canonical writer
// embeds them; a string literal with nothing to escape or unescape is taken
// as it stands, any other goes through the full read.
TEST(Canonical, AppendsAfterWhatIsThereAndLeavesItOnFailure) {
  struct Case {
    std::string in;
    std::string want;  // empty: fails
  };
  const Case cases[] = {
      {R"("")", R"("")"},
      {R"("plain text that runs past sixteen bytes")", R"("plain text that runs past sixteen bytes")"},
      {R"("a<b")", R"("a\u003cb")"},
      {R"("\u0041")", R"("A")"},
      {"\"caf\xC3\xA9\"", "\"caf\xC3\xA9\""},
      {"\"\xFF\"", "\"\xEF\xBF\xBD\""},
      {R"( "spaced" )", R"("spaced")"},
      {R"({"b":"x","a":"y"})", R"({"a":"y","b":"x"})"},
      {R"(")", ""},
      {R"("a"b")", ""},
      {R"("a" "b")", ""},
      {"\"tab\there\"", ""},
      {R"("ends with a backslash\")", ""},
  };
  for (const Case& c : cases) {
    // out starts with "[1," so the test sees that values are appended and that a failure leaves
    // out untouched.
    std::string out = "[1,";
    auto st = AppendCanonical(out, c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(st.has_value()) << c.in;
      // A failed append reports the same text that Canonical gives for that input.
      EXPECT_EQ(st.error().Text(), Canonical(c.in).error().Text()) << c.in;
      EXPECT_EQ(out, "[1,") << c.in;
    } else {
      ASSERT_TRUE(st.has_value()) << c.in << ": " << st.error().Text();
      EXPECT_EQ(out, "[1," + c.want) << c.in;
    }
  }
}

TEST(Canonical, AppendCapsNestingAtTheGivenDepth) {
  const std::string three = "[[[1]]]";
  std::string out;
  // [[[1]]] has exactly three levels, so a cap of 3 passes and a cap of 2 fails.
  ASSERT_TRUE(AppendCanonical(out, three, ParseOptions{.maxDepth = 3}).has_value());
  EXPECT_EQ(out, three);
  auto st = AppendCanonical(out, three, ParseOptions{.maxDepth = 2});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "invalid character '[' exceeded max depth");
  // The failed second call left the first call's output in place.
  EXPECT_EQ(out, three);
}

TEST(Canonical, SameContentSameText) {
  auto a = Canonical(R"({"b":{"y":[1,{"q":1,"p":2}],"x":"<"},"a":1.50})");
  auto b = Canonical("{\n  \"a\": 1.50,\n  \"b\": {\"x\": \"\\u003c\", \"y\": [1, {\"p\": 2, \"q\": 1}]}\n}");
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*a, *b);
  // 1.5 and 1.50 give different texts because literals are kept as written.
  EXPECT_NE(*a, Canonical(R"({"a":1.5,"b":{"x":"<","y":[1,{"p":2,"q":1}]}})").value());
}

// ---- Writer ----

TEST(Writer, CompactDeclaredOrder) {
  Writer w;
  // Declared order is kept, & is escaped, the 64-bit extremes are written exactly, and RawValue
  // keeps the literal 1.50.
  w.BeginObject()
      .Key("z").Int(-1)
      .Key("a").String("x&y")
      .Key("n").Null()
      .Key("b").Bool(true)
      .Key("u").Uint(std::numeric_limits<std::uint64_t>::max())
      .Key("i").Int(std::numeric_limits<std::int64_t>::min())
      .Key("lit").RawValue("1.50")
      .Key("l").BeginArray().EndArray()
      .Key("o").BeginObject().EndObject()
      .Key("arr").BeginArray().Int(1).String("2").BeginArray().Bool(false).EndArray().EndArray()
      .EndObject();
  auto r = w.Finish();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r,
            R"({"z":-1,"a":"x\u0026y","n":null,"b":true,"u":18446744073709551615,)"
            R"("i":-9223372036854775808,"lit":1.50,"l":[],"o":{},"arr":[1,"2",[false]]})");
}

TEST(Writer, IndentedEndsWithNewline) {
  Writer w(Indent::TwoBlanks);
  w.BeginObject()
      .Key("name").String("n")
      .Key("tags").BeginArray().String("a").String("b").EndArray()
      .Key("empty").BeginArray().EndArray()
      .Key("obj").BeginObject().EndObject()
      .Key("raw").RawValue(R"( {"k" : [1, {"x":"<"}], "e":[ ]} )")
      .Key("tree").Tree(Value::Object({{"b", Value::Number("2")}, {"a", Value::Array({Value::Null()})}}),
                        KeyOrder::Sorted)
      .EndObject();
  auto r = w.Finish();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // The indented document ends with a newline.
  EXPECT_EQ(*r,
            "{\n"
            "  \"name\": \"n\",\n"
            "  \"tags\": [\n"
            "    \"a\",\n"
            "    \"b\"\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"obj\": {},\n"
            "  \"raw\": {\n"
            "    \"k\": [\n"
            "      1,\n"
            "      {\n"
            "        \"x\": \"\\u003c\"\n"
            "      }\n"
            "    ],\n"
            "    \"e\": []\n"
            "  },\n"
            "  \"tree\": {\n"
            "    \"a\": [\n"
            "      null\n"
            "    ],\n"
            "    \"b\": 2\n"
            "  }\n"
            "}\n");
}

TEST(Writer, TopLevelScalarsAndEmptyContainers) {
  // A compact writer adds no newline; an indented one adds it even after an empty container.
  EXPECT_EQ(Writer().String("s").Finish().value(), R"("s")");
  EXPECT_EQ(Writer(Indent::TwoBlanks).BeginObject().EndObject().Finish().value(), "{}\n");
  EXPECT_EQ(Writer(Indent::TwoBlanks).BeginArray().EndArray().Finish().value(), "[]\n");
}

TEST(Writer, RawValuesCompactedAndAbsentAsNull) {
  Writer w;
  // Raw values are compacted inside an array, an absent optional is written as null, and a present
  // one as its compacted text.
  w.BeginObject()
      .Key("items").BeginArray().RawValue(R"( { "b" : 1, "a" : "\u0041<" } )").RawValue("1.50").EndArray()
      .Key("value").RawValue(std::optional<Raw>{})
      .Key("present").RawValue(std::optional<Raw>{" [ ] "})
      .EndObject();
  EXPECT_EQ(w.Finish().value(), R"({"items":[{"b":1,"a":"\u0041\u003c"},1.50],"value":null,"present":[]})");
}

TEST(Writer, InvalidRawValueFailsFinish) {
  struct Case {
    std::string raw;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"", "unexpected end of JSON input"},
           {"{\"a\":", "unexpected end of JSON input"},
           {"nope", "invalid character 'o' in literal null (expecting 'u')"},
           {"1 2", "invalid character '2' after top-level value"},
       }) {
    Writer w;
    // Both raw values are invalid, and Finish reports the error of the first one.
    w.BeginObject().Key("first").RawValue(c.raw).Key("second").RawValue("x").EndObject();
    auto r = w.Finish();
    ASSERT_FALSE(r.has_value()) << c.raw;
    EXPECT_EQ(r.error().Text(), c.message) << c.raw;
  }
}

TEST(Writer, MisuseIsReported) {
  // An empty writer, an unclosed object, a value without a key, a key inside an array and two
  // top-level values each make Finish fail.
  EXPECT_FALSE(Writer().Finish().has_value());
  EXPECT_FALSE(Writer().BeginObject().Finish().has_value());
  EXPECT_FALSE(Writer().BeginObject().String("no key").EndObject().Finish().has_value());
  EXPECT_FALSE(Writer().BeginArray().Key("k").EndArray().Finish().has_value());
  EXPECT_FALSE(Writer().Int(1).Int(2).Finish().has_value());
}

// ---- ObjectReader ----

TEST(ObjectReader, ReadsMembersAndLeavesAbsentOrNullUnchanged) {
  // Besides one member per reader, the source holds null members whose targets start with
  // non-default values.
  const std::string src =
      R"({"name":"n","on":true,"opt":false,"count":-42,"small":7,"tags":["a",null,"c"],)"
      R"("value": {"b" : 1 },"nul":null,"items":[ 1.50 , {"x": "<"} ],"nested":{"id":"i"},)"
      R"("sNull":null,"bNull":null,"iNull":null})";
  auto v = Parse(src);
  ASSERT_TRUE(v.has_value());
  // The "keep", true and 5 starting values show that absent and null members leave their targets
  // untouched.
  std::string name, sNull = "keep", absent = "keep";
  bool on = false, bNull = true;
  std::optional<bool> opt, optAbsent;
  std::int64_t count = 0, iNull = 5;
  int small = 0;
  std::vector<std::string> tags;
  std::optional<Raw> value, nul, rawAbsent;
  RawList items;
  std::string nestedID;
  ObjectReader r(src, *v);
  // The nested object is read through Custom by a second ObjectReader over the same src, which
  // refuses unknown members of its own.
  r.String("name", name)
      .Bool("on", on)
      .OptBool("opt", opt)
      .OptBool("optAbsent", optAbsent)
      .Int("count", count)
      .Int("small", small)
      .StringList("tags", tags)
      .Raw("value", value)
      .Raw("nul", nul)
      .Raw("rawAbsent", rawAbsent)
      .RawList("items", items)
      .Custom("nested", [&](const Value& n) { return ObjectReader(src, n).String("id", nestedID).Finish(true); })
      .String("sNull", sNull)
      .String("absent", absent)
      .Bool("bNull", bNull)
      .Int("iNull", iNull);
  // Finish(true) passes because every member, the null ones included, was named by some call.
  ASSERT_TRUE(r.Finish(true).has_value());
  EXPECT_EQ(name, "n");
  EXPECT_TRUE(on);
  EXPECT_EQ(opt, std::optional<bool>(false));
  EXPECT_EQ(optAbsent, std::nullopt);
  EXPECT_EQ(count, -42);
  EXPECT_EQ(small, 7);
  // A null item in a StringList reads as the empty text.
  EXPECT_EQ(tags, (std::vector<std::string>{"a", "", "c"}));
  // Raw keeps the member's own source spacing; the blank before the value lies outside its range.
  EXPECT_EQ(value, std::optional<Raw>(R"({"b" : 1 })"));
  // Raw, unlike the other readers, takes a JSON null as the text "null".
  EXPECT_EQ(nul, std::optional<Raw>("null"));
  EXPECT_EQ(rawAbsent, std::nullopt);
  // Each item keeps its inner spacing; the blanks around it are dropped.
  EXPECT_EQ(items, (RawList{"1.50", R"({"x": "<"})"}));
  EXPECT_EQ(nestedID, "i");
  EXPECT_EQ(sNull, "keep");
  EXPECT_EQ(absent, "keep");
  EXPECT_TRUE(bNull);
  EXPECT_EQ(iNull, 5);
}

struct MismatchCase {
  std::string json;
  std::string message;
};

class ReaderMismatch : public ::testing::TestWithParam<MismatchCase> {};

// Each row but the last holds one member, so every other read finds its member absent.
TEST_P(ReaderMismatch, NamesKindFieldAndType) {
  const std::string& src = GetParam().json;
  auto v = Parse(src);
  ASSERT_TRUE(v.has_value());
  std::string s;
  bool b = false;
  std::optional<bool> ob;
  std::int64_t i64 = 0;
  int i = 0;
  std::vector<std::string> list;
  RawList raws;
  auto st = ObjectReader(src, *v)
                .String("s", s)
                .Bool("b", b)
                .OptBool("ob", ob)
                .Int("i64", i64)
                .Int("i", i)
                .StringList("list", list)
                .RawList("raws", raws)
                .Finish();
  ASSERT_FALSE(st.has_value()) << src;
  EXPECT_EQ(st.error().Text(), GetParam().message) << src;
}

// Non-integral numbers are quoted by their literal, 2^63 overflows the 64-bit read and 2^31 the
// int one, and a list item is named by its index. In the last row String("s") runs before
// Int("i"), so "s" is reported though "i" comes first in the document.
INSTANTIATE_TEST_SUITE_P(
    Table, ReaderMismatch,
    ::testing::Values(
        MismatchCase{R"({"s":1})", R"(json: field "s": expected text, got a number)"},
        MismatchCase{R"({"s":{}})", R"(json: field "s": expected text, got an object)"},
        MismatchCase{R"({"b":"yes"})", R"(json: field "b": expected a boolean, got text)"},
        MismatchCase{R"({"ob":[]})", R"(json: field "ob": expected a boolean, got a list)"},
        MismatchCase{R"({"i64":true})", R"(json: field "i64": expected a whole number, got a boolean)"},
        MismatchCase{R"({"i64":1.5})", R"(json: field "i64": expected a whole number, got 1.5)"},
        MismatchCase{R"({"i64":1e3})", R"(json: field "i64": expected a whole number, got 1e3)"},
        MismatchCase{R"({"i64":9223372036854775808})",
                     R"(json: field "i64": 9223372036854775808 is out of range)"},
        MismatchCase{R"({"i":2147483648})", R"(json: field "i": 2147483648 is out of range)"},
        MismatchCase{R"({"i":"1"})", R"(json: field "i": expected a whole number, got text)"},
        MismatchCase{R"({"list":"a"})", R"(json: field "list": expected a list, got text)"},
        MismatchCase{R"({"list":["a",1]})", R"(json: field "list", item 1: expected text, got a number)"},
        MismatchCase{R"({"raws":{}})", R"(json: field "raws": expected a list, got an object)"},
        // the first mismatch in call order wins
        MismatchCase{R"({"i":"x","s":2})", R"(json: field "s": expected text, got a number)"}));

// Items are kept as one text: their bounds must survive, whatever the items hold.
TEST(RawList, KeepsEachItemApart) {
  // Empty items in the middle and at the end have no text of their own, so only the stored ends
  // keep them apart.
  const std::vector<std::string> texts{"\"ab\"", "", "1", "[\"c\", {}]", ""};
  RawList list(texts);
  ASSERT_EQ(list.size(), texts.size());
  std::vector<std::string> back;
  // The range-for goes through Iterator, which reads each item through operator[].
  for (std::string_view item : list) back.emplace_back(item);
  EXPECT_EQ(back, texts);
  EXPECT_EQ(list[3], "[\"c\", {}]");
  RawList pushed;
  for (const std::string& t : texts) pushed.push_back(t);
  // A list built by push_back equals one built from the vector.
  EXPECT_EQ(pushed, list);
  // The same text cut in different places is a different list.
  EXPECT_NE((RawList{"ab", "c"}), (RawList{"a", "bc"}));
  // One more empty item makes a different list, although the text is the same.
  EXPECT_NE((RawList{"a"}), (RawList{"a", ""}));
  EXPECT_TRUE(RawList().empty());
}

// A tree built rather than parsed has no source text: its items are written out.
TEST(ObjectReader, RawListOfABuiltTree) {
  // A tree built by hand has zero offsets, so its items cannot be cut from a source.
  Value list;
  list.kind = Value::Kind::Array;
  list.items.resize(2);
  list.items[0].kind = Value::Kind::String;
  list.items[0].text = "a\"b";
  list.items[1].kind = Value::Kind::Number;
  list.items[1].text = "1.50";
  Value obj;
  obj.kind = Value::Kind::Object;
  obj.members.push_back(Member{"items", list});
  std::optional<RawList> items;
  // An empty src is enough because the reader writes the items out, quoting and escaping the
  // string again.
  ASSERT_TRUE(ObjectReader("", obj).RawList("items", items).Finish(true));
  EXPECT_EQ(items, (std::optional<RawList>(RawList{R"("a\"b")", "1.50"})));
}

// Absent and null leave the list unset, [] is a present empty list, each
// item is read from its own source text or written out when it has none,
// and a mismatch leaves the target as it was.
TEST(ObjectReader, RawListMembers) {
  const std::string src = R"({"a": null, "e": [ ], "m": [ 1.50 , "x" , {"k" : [null]} ], "s": "x"})";
  auto v = Parse(src);
  ASSERT_TRUE(v.has_value());
  // The copy keeps offsets into src except for the one replaced item, a built string with zero
  // offsets.
  Value tree = *v;
  Value built;
  built.kind = Value::Kind::String;
  built.text = "y\"";
  tree.members[2].value.items[1] = built;
  // keep starts filled so that the mismatch below can show it unchanged.
  std::optional<RawList> absent, nul, empty, mixed, keep = RawList{"k"};
  ASSERT_TRUE(
      ObjectReader(src, tree).RawList("z", absent).RawList("a", nul).RawList("e", empty).RawList("m", mixed).Finish());
  EXPECT_EQ(absent, std::nullopt);
  EXPECT_EQ(nul, std::nullopt);
  EXPECT_EQ(empty, std::optional<RawList>(RawList{}));
  // The first and third items come from src with their spacing; the built middle item is written
  // out, its quote escaped.
  EXPECT_EQ(mixed, (std::optional<RawList>(RawList{"1.50", R"("y\"")", R"({"k" : [null]})"})));
  auto bad = ObjectReader(src, tree).RawList("s", keep).Finish();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), R"(json: field "s": expected a list, got text)");
  EXPECT_EQ(keep, std::optional<RawList>(RawList{"k"}));
}

TEST(ObjectReader, IntegerLimitsFit) {
  // The 64-bit maximum and minimum, a negative zero and int's minimum all fit their targets; -0
  // reads as 0.
  const std::string src = R"({"max":9223372036854775807,"min":-9223372036854775808,"neg0":-0,"imin":-2147483648})";
  auto v = Parse(src);
  ASSERT_TRUE(v.has_value());
  std::int64_t mx = 0, mn = 0, neg0 = 1;
  int imin = 0;
  ASSERT_TRUE(ObjectReader(src, *v).Int("max", mx).Int("min", mn).Int("neg0", neg0).Int("imin", imin).Finish(true));
  EXPECT_EQ(mx, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(mn, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(neg0, 0);
  EXPECT_EQ(imin, std::numeric_limits<int>::min());
}

TEST(ObjectReader, UnknownFieldsRefusedOnDemand) {
  // The key "b\"x" decodes to b, a quote and x; the unknown-field message writes it quoted and
  // escaped again.
  const std::string src = R"({"a":1,"b\"x":2,"c":3,"d":4})";
  auto v = Parse(src);
  ASSERT_TRUE(v.has_value());
  std::int64_t a = 0, c = 0;
  // Finish(false) ignores members that no call named.
  EXPECT_TRUE(ObjectReader(src, *v).Int("a", a).Finish(false).has_value());
  auto st = ObjectReader(src, *v).Int("a", a).Int("c", c).Finish(true);
  ASSERT_FALSE(st.has_value());
  // The first unnamed member in document order is reported: b\"x comes before d.
  EXPECT_EQ(st.error().Text(), R"(json: unknown field "b\"x")");
  std::int64_t b = 0;
  auto st2 = ObjectReader(src, *v).Int("a", a).Int("b\"x", b).Int("c", c).Finish(true);
  ASSERT_FALSE(st2.has_value());
  EXPECT_EQ(st2.error().Text(), R"(json: unknown field "d")");
  // Type errors come first.
  std::string s;
  // A type error is reported before any unknown field, even with refuseUnknown.
  auto st3 = ObjectReader(src, *v).String("c", s).Finish(true);
  ASSERT_FALSE(st3.has_value());
  EXPECT_EQ(st3.error().Text(), R"(json: field "c": expected text, got a number)");
}

TEST(ObjectReader, KeysMatchExactlyOrIgnoringLetterCaseLastWins) {
  // Keys match exactly or ignoring letter case; "ID" and "id" both match "id", and the later one
  // wins, giving "b".
  const std::string src = R"({"Enabled":true,"ID":"a","id":"b","vorlinrules":1})";
  auto v = Parse(src);
  ASSERT_TRUE(v.has_value());
  bool enabled = false;
  std::string id;
  std::int64_t rules = 0;
  ASSERT_TRUE(ObjectReader(src, *v).Bool("enabled", enabled).String("id", id).Int("vorlinRules", rules).Finish(true));
  EXPECT_TRUE(enabled);
  EXPECT_EQ(id, "b");
  EXPECT_EQ(rules, 1);
}

TEST(ObjectReader, ListsKeepAbsentApartFromEmptyAndStopAtTheFirstBadItem) {
  struct Pair {
    std::string code;
  };
  auto pair = [](std::string_view src) {
    // Each item is read by its own ObjectReader that refuses unknown members; the lambda keeps the
    // view of src, not a copy of the text.
    return [src](const Value& item, Pair& p) { return ObjectReader(src, item).String("code", p.code).Finish(true); };
  };
  const std::string src = R"({"none":null,"empty":[],"two":[{"code":"a"},null,{"code":"b"}],"bad":[{"code":"a"},{"x":1}]})";
  auto v = Parse(src);
  ASSERT_TRUE(v.has_value());
  std::optional<std::vector<Pair>> absent, none, empty;
  std::vector<Pair> two{{"kept?"}};
  ASSERT_TRUE(ObjectReader(src, *v)
                  .List("absent", absent, pair(src))
                  .List("none", none, pair(src))
                  .List("empty", empty, pair(src))
                  .List("two", two, pair(src))
                  .Finish());
  // Absent and null leave the optional unset, while [] gives a present empty list.
  EXPECT_FALSE(absent.has_value());
  EXPECT_FALSE(none.has_value());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  ASSERT_EQ(two.size(), 3u);  // replaced, not appended to
  EXPECT_EQ(two[0].code, "a");
  // The null item decodes as a default Pair, since ObjectReader reads a null as an object without
  // members.
  EXPECT_EQ(two[1].code, "");
  EXPECT_EQ(two[2].code, "b");

  std::vector<Pair> bad{{"before"}};
  auto st = ObjectReader(src, *v).List("bad", bad, pair(src)).Finish();
  ASSERT_FALSE(st.has_value());
  // The item reader's error comes through unchanged, without the name of the list member.
  EXPECT_EQ(st.error().Text(), R"(json: unknown field "x")");
  ASSERT_EQ(bad.size(), 1u);  // left as it was
  EXPECT_EQ(bad[0].code, "before");
}

TEST(ObjectReader, CustomErrorsPropagate) {
  const std::string src = R"({"rules":[{"code":1}]})";
  auto v = Parse(src);
  ASSERT_TRUE(v.has_value());
  auto st = ObjectReader(src, *v)
                .Custom("rules",
                        [&](const Value& rules) -> Status {
                          // OSTREL_TRY returns the first failing item's error from the lambda, and
                          // Custom keeps it as the reader's error.
                          for (const Value& rule : rules.items) {
                            std::string code;
                            OSTREL_TRY(ObjectReader(src, rule).String("code", code).Finish(true));
                          }
                          return {};
                        })
                .Finish(true);
  ASSERT_FALSE(st.has_value());
  // The text names only the inner member "code", not "rules".
  EXPECT_EQ(st.error().Text(), R"(json: field "code": expected text, got a number)");
}

TEST(ObjectReader, NonObjectFailsNullIsEmpty) {
  const std::string src = "[1]";
  auto v = Parse(src);
  ASSERT_TRUE(v.has_value());
  std::string s = "keep";
  // An array root makes the reader fail.
  EXPECT_FALSE(ObjectReader(src, *v).String("s", s).Finish().has_value());
  const std::string nsrc = "null";
  auto n = Parse(nsrc);
  ASSERT_TRUE(n.has_value());
  // A null root acts as an empty object: Finish(true) passes and s keeps its value.
  EXPECT_TRUE(ObjectReader(nsrc, *n).String("s", s).Finish(true).has_value());
  EXPECT_EQ(s, "keep");
}

TEST(ObjectReader, RawOfBuiltTreeIsItsCompactForm) {
  Value v = Value::Object({{"r", Value::Array({Value::Number("1.50"), Value::String("<")})}});
  std::optional<Raw> raw;
  ASSERT_TRUE(ObjectReader("", v).Raw("r", raw).Finish(true));
  // For a built tree Raw gives the compact written form, keeping the literal 1.50 and escaping <.
  EXPECT_EQ(raw, std::optional<Raw>(R"([1.50,"\u003c"])"));
}

}  // namespace
}  // namespace ostrel::platform::json
