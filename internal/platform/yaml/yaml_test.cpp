/*
 * Tests the YAML reader and writer by wrapping ReadAll, ToJSON and FromJSON in helpers that turn a
 * failure into text, so each case can be a plain string comparison. Writing tests compare exact
 * output for whole files, scalar styles, folding, key order and number formatting. Reading tests
 * cover YAML 1.1 scalar resolution, line-naming errors, duplicate keys, anchors and merges,
 * document counting and the ReadOptions caps. Round-trip tests write a tree, read it back and
 * compare with sameValue, which judges numbers by decimalValue: a writer that shortens 1.50 to 1.5
 * still passes, but one that turns -0 into 0 fails.
 */
#include "internal/platform/yaml/yaml.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace ostrel::platform::yaml {
namespace {

// What the store counts when it holds a file to one document.
Result<int> countNonNullDocuments(std::string_view src) {
  // A read error becomes this function's error, so a syntax error in any document fails the count
  // instead of lowering it.
  OSTREL_TRY_ASSIGN(const auto docs, ReadAll(src));
  int n = 0;
  // Documents that read as null are skipped: "---\n" and "--- ~" each make a document but add
  // nothing to the count.
  for (const auto& d : docs)
    if (!d.IsNull()) ++n;
  return n;
}

// On failure the EXPECT records the error and an empty Value comes back, so the test goes on and
// fails at its own comparison.
json::Value parseJSON(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << (v ? "" : v.error().Text());
  return v ? *v : json::Value();
}

// As with parseJSON, a failed write records a failure and gives an empty string for the comparison
// to reject.
std::string writeYAML(const json::Value& v) {
  auto y = FromJSON(v);
  EXPECT_TRUE(y) << (y ? "" : y.error().Text());
  return y ? *y : std::string();
}

// The first document of src as compact JSON, or the error text.
std::string readJSON(std::string_view src) {
  // The "error: " prefix puts the reader's message into a failed comparison, where it can be seen
  // beside the expected JSON.
  auto j = ToJSON(src);
  return j ? *j : "error: " + j.error().Text();
}

// "no error" is the text a passing read gives, which lets a case assert that a read succeeds (see
// the shallow depth case).
std::string errorOf(std::string_view src, const ReadOptions& opts = {}) {
  auto docs = ReadAll(src, opts);
  return docs ? std::string("no error") : docs.error().Text();
}

// The rule text ends in one newline, so it must come out as a plain "|" block, neither "|-" nor
// "|+". It sits four blanks in: two for the list item's mapping and two for the block.
TEST(YamlWriting, BoundaryFileLooksAsDocumented) {
  const std::string rule =
      "@id(\"block-external-send\")\n"
      "forbid (actingPrincipal, forPrincipal, action == Action::\"execute_tool\", resource)\n"
      "when {\n"
      "    taints.before.contains(Taint::\"sensitive-data\") &&\n"
      "    !context.untrustedOutboundDomains.isEmpty()\n"
      "};\n";
  // The tree goes through the JSON writer and json::Parse first, so the YAML writer sees member
  // order as written, not sorted.
  json::Writer w;
  w.BeginObject()
      .Key("id").String("no-exfil")
      .Key("name").String("No data exfiltration")
      .Key("enabled").Bool(true)
      .Key("description").String("Stops agents sending sensitive data to external destinations.")
      .Key("severity").String("HIGH")
      .Key("enforcement").String("PREVENT")
      .Key("vorlinRules").BeginArray().BeginObject().Key("code").String(rule).EndObject().EndArray()
      .EndObject();
  auto text = w.Finish();
  ASSERT_TRUE(text);
  const std::string want =
      "description: Stops agents sending sensitive data to external destinations.\n"
      "enabled: true\n"
      "enforcement: PREVENT\n"
      "id: no-exfil\n"
      "name: No data exfiltration\n"
      "severity: HIGH\n"
      "vorlinRules:\n"
      "- code: |\n"
      "    @id(\"block-external-send\")\n"
      "    forbid (actingPrincipal, forPrincipal, action == Action::\"execute_tool\", resource)\n"
      "    when {\n"
      "        taints.before.contains(Taint::\"sensitive-data\") &&\n"
      "        !context.untrustedOutboundDomains.isEmpty()\n"
      "    };\n";
  EXPECT_EQ(writeYAML(parseJSON(*text)), want);
}

TEST(YamlWriting, VariableFileLooksAsDocumented) {
  // 25 is an integer literal, so it is written unchanged as 25.
  const auto v = parseJSON(R"({"name":"max_attachment_mb","kind":"param","data":{"type":"number","value":25}})");
  EXPECT_EQ(writeYAML(v),
            "data:\n"
            "  type: number\n"
            "  value: 25\n"
            "kind: param\n"
            "name: max_attachment_mb\n");
}

TEST(YamlWriting, ScalarStyles) {
  struct Case {
    std::string value;  // a JSON value
    std::string want;   // the line(s) written for key k
  };
  // Each expected line shows one rule. Text that reads as a boolean, null, number, date, base-60
  // number or merge key is double-quoted, while "yes please" stays plain. A leading indicator, ":
  // " or " #" gives single quotes, with ' doubled. Tab, DEL, NEL and the line separator force
  // double quotes with escapes, but NBSP stays literal. The block chomping sign follows the
  // trailing breaks (none gives |-, one gives |, two give |+). An indent digit appears when the
  // first line is empty or starts with blanks. A trailing blank before a break, or a tab, rules
  // out a block.
  const Case cases[] = {
      {R"("")", "k: \"\"\n"},
      {R"("true")", "k: \"true\"\n"},
      {R"("yes")", "k: \"yes\"\n"},
      {R"("Off")", "k: \"Off\"\n"},
      {R"("y")", "k: \"y\"\n"},
      {R"("null")", "k: \"null\"\n"},
      {R"("~")", "k: \"~\"\n"},
      {R"("123")", "k: \"123\"\n"},
      {R"("1.5")", "k: \"1.5\"\n"},
      {R"("0x1F")", "k: \"0x1F\"\n"},
      {R"("2024-01-01")", "k: \"2024-01-01\"\n"},
      {R"("1:20")", "k: \"1:20\"\n"},
      {R"("<<")", "k: \"<<\"\n"},
      {R"("plain words")", "k: plain words\n"},
      {R"("yes please")", "k: yes please\n"},
      {R"("- item")", "k: '- item'\n"},
      {R"("a: b")", "k: 'a: b'\n"},
      {R"("it's # here")", "k: 'it''s # here'\n"},
      {R"(" lead")", "k: ' lead'\n"},
      {R"("---x")", "k: '---x'\n"},
      {R"("tab\there")", "k: \"tab\\there\"\n"},
      {R"("del\u007f")", "k: \"del\\x7F\"\n"},
      {R"("nel\u0085 nbsp\u00a0 ls\u2028")", "k: \"nel\\N nbsp\u00a0 ls\\L\"\n"},
      {R"("smile \ud83d\ude00")", "k: \"smile \\U0001F600\"\n"},
      {R"("bom\ufeff")", "k: \"bom\\uFEFF\"\n"},
      {R"("héllo wörld")", "k: héllo wörld\n"},
      {R"("line one\nline two")", "k: |-\n  line one\n  line two\n"},
      {R"("line one\nline two\n")", "k: |\n  line one\n  line two\n"},
      {R"("line one\n\n")", "k: |+\n  line one\n\n"},
      {R"("\nstarts with a break")", "k: |2-\n\n  starts with a break\n"},
      {R"("  indented\nrest\n")", "k: |2\n    indented\n  rest\n"},
      {R"("trailing space \nnext")", "k: \"trailing space \\nnext\"\n"},
      {R"("tab\tinside\nnext")", "k: \"tab\\tinside\\nnext\"\n"},
      {R"(true)", "k: true\n"},
      {R"(null)", "k: null\n"},
      {R"([])", "k: []\n"},
      {R"({})", "k: {}\n"},
      {R"(1.50)", "k: 1.5\n"},
      {R"(-0)", "k: -0.0\n"},
      {R"(-0.0e3)", "k: -0.0\n"},
  };
  for (const auto& c : cases) {
    // The value text is spliced into an object under key k, so each case is written as a
    // one-member mapping.
    const auto v = parseJSON("{\"k\":" + c.value + "}");
    EXPECT_EQ(writeYAML(v), c.want) << c.value;
  }
}

TEST(YamlWriting, LongTextIsFoldedAtEightyColumnsAndReadsBackJoined) {
  // Builds "word0 word6 word12 ..." until it reaches at least 120 characters; pop_back drops the
  // final blank, so the text cannot end in a space.
  std::string words;
  while (words.size() < 120) words.append("word").append(std::to_string(words.size())).append(" ");
  words.pop_back();
  json::Value v = json::Value::Object({{"description", json::Value::String(words)}});
  const std::string y = writeYAML(v);
  const auto nl = y.find('\n');
  ASSERT_NE(nl, std::string::npos);
  // The first break may fall at most at index 81, so the first line holds at most 81 characters.
  EXPECT_LE(nl, 81u) << y;
  EXPECT_NE(nl, y.size() - 1) << "expected a continuation line: " << y;
  EXPECT_EQ(y.substr(nl + 1, 2), "  ");
  // Reading back must give the original single line, so each fold is read as one space.
  EXPECT_EQ(readJSON(y), json::Marshal(v));
}

TEST(YamlWriting, ListsSitUnderTheirKeyAndMappingsInListsStartOnTheDashLine) {
  // Both lists start at their key's indent. The mapping item starts on its dash line, and the
  // nested list item becomes "- - 3".
  const auto v = parseJSON(R"({"tags":["a","b"],"items":[{"q":1,"p":[1,2]},[3]]})");
  EXPECT_EQ(writeYAML(v),
            "items:\n"
            "- p:\n"
            "  - 1\n"
            "  - 2\n"
            "  q: 1\n"
            "- - 3\n"
            "tags:\n"
            "- a\n"
            "- b\n");
}

TEST(YamlWriting, KeysInNaturalOrder) {
  // The expected order shows "A" before "a" by code, a2 before a10 by the digit run's value, and
  // x-1 before x1 because '-' sorts before the digit.
  const auto v = parseJSON(R"({"b":1,"a10":1,"a2":1,"A":1,"a":1,"x-1":1,"x1":1})");
  EXPECT_EQ(writeYAML(v), "A: 1\na: 1\na2: 1\na10: 1\nb: 1\nx-1: 1\nx1: 1\n");
  EXPECT_TRUE(NaturalLess("item2", "item10"));
  EXPECT_FALSE(NaturalLess("item10", "item2"));
  // Equal up to the last character, where 's' comes before 'z'.
  EXPECT_TRUE(NaturalLess("vorlinRules", "vorlinRulez"));
  EXPECT_TRUE(NaturalLess("enabled", "enforcement"));
}

TEST(YamlWriting, NumbersInShortestFormUnlessThatChangesTheValue) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"25", "25"},
      {"-7", "-7"},
      {"1.50", "1.5"},
      {"1.0", "1"},
      {"1e3", "1000"},
      {"1E3", "1000"},
      {"1e21", "1e+21"},
      {"1e20", "100000000000000000000"},
      {"0.000001", "0.000001"},
      {"1.5e-7", "1.5e-7"},
      {"-0.0", "-0"},
      {"9223372036854775807", "9223372036854775807"},
      {"18446744073709551615", "18446744073709551615"},
      {"100000000000000000000000", "1e+23"},
      // Would change value as a double: kept as written.
      {"12345678901234567890123", "12345678901234567890123"},
      {"0.1000000000000000000001", "0.1000000000000000000001"},
      {"1e400", "1e400"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatNumber(c.in), c.want) << c.in;
}

TEST(YamlReading, YAML11ScalarResolution) {
  struct Case {
    std::string yaml, json;
  } cases[] = {
      {"yes", "true"},   {"Yes", "true"},  {"YES", "true"},     {"y", "true"},    {"Y", "true"},
      {"on", "true"},    {"True", "true"}, {"no", "false"},     {"N", "false"},   {"OFF", "false"},
      {"FALSE", "false"}, {"yEs", "\"yEs\""}, {"~", "null"},    {"null", "null"}, {"NULL", "null"},
      {"", "null"},      {"'yes'", "\"yes\""}, {"\"123\"", "\"123\""}, {"!!str 123", "\"123\""},
      {"!!int \"12\"", "12"}, {"12", "12"}, {"+12", "12"}, {"-0", "0"}, {"0x1F", "31"}, {"0o17", "15"},
      {"017", "15"},     {"0b101", "5"},   {"1_000", "1000"},   {"08", "8"},       {"1.50", "1.5"},
      {".5", "0.5"},     {"1.", "1"},      {"1e3", "1000"},     {"-1.5E+2", "-150"},
      {"9223372036854775808", "9223372036854775808"},
      {"12345678901234567890123", "12345678901234567890123"},
      {"0.1000000000000000000001", "0.1000000000000000000001"},
      {"1e400", "1e400"},
      {"2024-01-01", "\"2024-01-01\""}, {"1:20", "\"1:20\""}, {"0x", "\"0x\""}, {"1.2.3", "\"1.2.3\""},
      {"hello world", "\"hello world\""}, {"|\n  two\n  lines", "\"two\\nlines\\n\""},
  };
  // Each YAML scalar is read as the value of key k and compared with the compact JSON of that
  // mapping.
  for (const auto& c : cases) EXPECT_EQ(readJSON("k: " + c.yaml + "\n"), "{\"k\":" + c.json + "}") << c.yaml;
}

TEST(YamlReading, ValuesThatHaveNoJSONFormOrWrongTagsFail) {
  EXPECT_EQ(errorOf("a: 1\nk: .inf\n"), "yaml: line 2: cannot represent .inf as a JSON number");
  EXPECT_EQ(errorOf("k: !!int abc\n"), "yaml: line 1: cannot decode \"abc\" as a !!int");
  EXPECT_EQ(errorOf("k: !custom x\n"), "yaml: line 1: unsupported tag !custom");
}

TEST(YamlReading, DuplicateKeysAreRefusedNamingBothLines) {
  EXPECT_EQ(errorOf("id: a\nname: b\nid: c\n"), "yaml: line 3: mapping key \"id\" already defined at line 1");
  EXPECT_EQ(errorOf("outer:\n  x: 1\n  x: 2\n"), "yaml: line 3: mapping key \"x\" already defined at line 2");
  // Different spellings are different keys to YAML.
  EXPECT_EQ(readJSON("id: a\nID: b\n"), R"({"id":"a","ID":"b"})");
  // A large mapping takes the indexed path.
  std::string big;
  for (int i = 0; i < 40; ++i) big.append("k").append(std::to_string(i)).append(": ").append(std::to_string(i)).append("\n");
  EXPECT_EQ(errorOf(big + "k7: again\n"), "yaml: line 41: mapping key \"k7\" already defined at line 8");
}

TEST(YamlReading, AnchorsAliasesAndMergeKeys) {
  // The explicit b: 3 wins over the merged b: 2, and merged keys follow the mapping's own keys in
  // the result.
  EXPECT_EQ(readJSON("base: &b {a: 1, b: 2}\nx:\n  <<: *b\n  b: 3\n"),
            R"({"base":{"a":1,"b":2},"x":{"b":3,"a":1}})");
  // With a list of merges, the earlier mapping wins: p comes from *x as 1, and only q is taken
  // from *y.
  EXPECT_EQ(readJSON("a: &x {p: 1}\nb: &y {p: 2, q: 2}\nc:\n  <<: [*x, *y]\n"),
            R"({"a":{"p":1},"b":{"p":2,"q":2},"c":{"p":1,"q":2}})");
  EXPECT_EQ(readJSON("s: &s text\nt: *s\n"), R"({"s":"text","t":"text"})");
  EXPECT_EQ(readJSON("k: '<<'\n"), R"({"k":"\u003c\u003c"})");
  EXPECT_EQ(errorOf("a: *nope\n"), "yaml: line 1: unknown anchor 'nope' referenced");
  EXPECT_EQ(errorOf("a: 1\nb:\n  <<: 3\n"), "yaml: line 3: map merge requires map or sequence of maps as the value");
  // A flow sequence as a key is refused, since keys are read as text.
  EXPECT_EQ(errorOf("? [a]\n: 1\n"), "yaml: line 1: mapping key is not a scalar");
}

TEST(YamlReading, DocumentsAreCounted) {
  struct Case {
    std::string src;
    int want;
  } cases[] = {
      {"", 0},
      {"# only a comment\n", 0},
      {"---\n", 0},
      {"---\na: 1\n", 1},
      {"a: 1\n---\nb: 2\n", 2},
      {"---\n---\na: 1\n", 1},
      {"a: 1\n--- ~\n", 1},
  };
  for (const auto& c : cases) {
    auto n = countNonNullDocuments(c.src);
    ASSERT_TRUE(n) << c.src;
    EXPECT_EQ(*n, c.want) << c.src;
  }
  // ToJSON gives null for an empty stream and converts only the first of several documents.
  EXPECT_EQ(readJSON(""), "null");
  EXPECT_EQ(readJSON("a: 1\n---\nb: 2\n"), R"({"a":1})");
}

TEST(YamlReading, SyntaxErrorsNameTheLine) {
  const std::string e = errorOf("a: 1\nb: 2\n\tc: 3\n");
  EXPECT_EQ(e.rfind("yaml: line 3: ", 0), 0u) << e;
  // The error is in the second document, yet the whole read fails; the first document is not
  // returned alone.
  auto n = countNonNullDocuments("a: 1\n---\nb: [1\n");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text().rfind("yaml: line ", 0), 0u) << n.error().Text();
}

TEST(YamlLimits, DeepNestingFailsWithAClearError) {
  EXPECT_EQ(errorOf(std::string(100000, '[')), "yaml: line 1: exceeded max depth of 200");
  std::string block;
  for (int i = 0; i < 5000; ++i) block += "- ";
  block += "x\n";
  EXPECT_EQ(errorOf(block), "yaml: line 1: exceeded max depth of 200");
  std::string nested;
  for (int i = 0; i < 300; ++i) nested += std::string(static_cast<std::size_t>(i) * 2, ' ') + "k:\n";
  EXPECT_EQ(errorOf(nested), "yaml: line 201: exceeded max depth of 200");
  ReadOptions shallow;
  shallow.maxDepth = 3;
  // Aliases count at full depth: b's mapping (1), its list (2) and the two lists copied from *a
  // (3, 4) exceed 3. The same lists under a alone reach only 3 and pass.
  EXPECT_EQ(errorOf("a: &a [[1]]\nb: [*a]\n", shallow), "yaml: line 2: exceeded max depth of 3");
  EXPECT_EQ(errorOf("a: [[1]]\n", shallow), "no error");
}

TEST(YamlLimits, AliasBombsFailWithoutExpanding) {
  // Nine levels of nine references: 9^9 nodes when expanded.
  std::string bomb = "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  for (char c = 'b'; c <= 'i'; ++c) {
    const char p = static_cast<char>(c - 1);
    bomb.push_back(c);
    bomb.append(": &");
    bomb.push_back(c);
    bomb.append(" [");
    for (int i = 0; i < 9; ++i) {
      if (i) bomb.push_back(',');
      bomb.push_back('*');
      bomb.push_back(p);
    }
    bomb.append("]\n");
  }
  const std::string e = errorOf(bomb);
  // The line number is not fixed, so the text is compared from the first ':' after "yaml: line ",
  // which is 11 characters long.
  EXPECT_EQ(e.substr(e.find(':', 11)), ": document contains excessive aliasing") << e;

  // A long text repeated through aliases is capped by bytes, not nodes.
  std::string big = "s: &s " + std::string(1 << 20, 'x') + "\nl: [";
  for (int i = 0; i < 100; ++i) big += std::string(i ? "," : "") + "*s";
  big += "]\n";
  const std::string e2 = errorOf(big);
  EXPECT_NE(e2.find("document contains excessive aliasing"), std::string::npos) << e2;
}

TEST(YamlRoundTrip, TextsReadBackAsWritten) {
  std::string longLine;
  // Words are appended until there are at least 200 characters, then cut to exactly 200, which may
  // split a word.
  for (int i = 0; longLine.size() < 200; ++i) longLine.append("w").append(std::to_string(i)).append(" ");
  longLine.resize(200);
  const std::string texts[] = {
      "",
      "true",
      "123",
      "null",
      "a\ttab",
      longLine,
      std::string(200, 'x'),
      "forbid (p, a, r)\nwhen { x };\n",
      "forbid (p, a, r)\nwhen { x };",
      "\n",
      "\n\n\n",
      "line with trailing spaces   \nnext line\n",
      "  leading blanks\n\tand a tab\n",
      "grüße, 日本語, emoji \xF0\x9F\x98\x80",
      "quote ' and \" and \\ backslash",
      "# not a comment",
      "key: value",
      "2024-01-01",
      "<<",
      "...",
      "---",
      "ends with colon:",
      "control \x01\x1f char",
  };
  for (const std::string& t : texts) {
    // Each text is placed both as a list item and as a mapping value, since the writer indents and
    // folds them in different contexts.
    json::Value v = json::Value::Object(
        {{"list", json::Value::Array({json::Value::String(t)})}, {"text", json::Value::String(t)}});
    const std::string y = writeYAML(v);
    EXPECT_EQ(readJSON(y), json::Marshal(v)) << "text: " << json::QuoteString(t) << "\nyaml:\n" << y;
  }
}

TEST(YamlRoundTrip, NumbersKeepTheirValue) {
  // The expected form is FormatNumber's, since the writer prints numbers through it. 1e400 and
  // 1e-400 have no double that keeps their value, so they must survive as written.
  const std::string literals[] = {"0", "-1", "25", "1.5", "1e+21", "0.1", "9223372036854775808",
                                  "12345678901234567890123", "0.1000000000000000000001", "1e400", "1e-400"};
  for (const std::string& lit : literals) {
    json::Value v = json::Value::Object({{"n", json::Value::Number(lit)}});
    EXPECT_EQ(readJSON(writeYAML(v)), "{\"n\":" + FormatNumber(lit) + "}") << lit;
  }
}


// The value a number literal denotes, spelled one way: sign, significant
// digits and the exponent of 0.digits; zero keeps its sign. Written here from
// the decimal rules, not from the code under test.
std::string decimalValue(std::string_view lit) {
  // For example, "1.50" gives digits 150 with the point after 1; trailing zeros are dropped to
  // give 0.15e1. "123e-2" gives 0.123e1 as well. A leading '+' is accepted and read as positive.
  std::size_t i = 0;
  bool neg = false;
  if (i < lit.size() && (lit[i] == '-' || lit[i] == '+')) neg = lit[i++] == '-';
  std::string digits;
  long long point = -1;
  for (; i < lit.size() && lit[i] != 'e' && lit[i] != 'E'; ++i) {
    if (lit[i] == '.') {
      point = static_cast<long long>(digits.size());
    } else {
      digits.push_back(lit[i]);
    }
  }
  if (point < 0) point = static_cast<long long>(digits.size());
  // stoll accepts the exponent's own sign, as in e+5 or e-9.
  long long exp = i < lit.size() ? std::stoll(std::string(lit.substr(i + 1))) : 0;
  std::size_t lead = digits.find_first_not_of('0');
  // When every digit is zero, the exponent is ignored, so -0E+5, -0.0 and -0.000e-9 all give "-0".
  if (lead == std::string::npos) return neg ? "-0" : "0";
  digits.erase(0, lead);
  // Leading zeros move the point: "0.000001" has digits 0000001 with the point at 1, and dropping
  // six zeros gives 0.1e-5.
  point -= static_cast<long long>(lead);
  digits.erase(digits.find_last_not_of('0') + 1);
  return std::string(neg ? "-" : "") + "0." + digits + "e" + std::to_string(point + exp);
}

// Whether two trees hold the same JSON value: numbers by the value they
// denote (1.50 and 1.5 alike, -0 and 0 not), members by key.
bool sameValue(const json::Value& a, const json::Value& b) {
  // Kinds must match first, so the number 1 never equals the text "1".
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case json::Value::Kind::Null:
      return true;
    case json::Value::Kind::Bool:
      return a.boolean == b.boolean;
    case json::Value::Kind::Number:
      return decimalValue(a.text) == decimalValue(b.text);
    case json::Value::Kind::String:
      return a.text == b.text;
    case json::Value::Kind::Array:
      if (a.items.size() != b.items.size()) return false;
      for (std::size_t i = 0; i < a.items.size(); ++i)
        if (!sameValue(a.items[i], b.items[i])) return false;
      return true;
    case json::Value::Kind::Object:
      // Members are compared by size and then looked up by key, so member order does not matter.
      // That is why the writer's natural key order and merge results still compare equal.
      if (a.members.size() != b.members.size()) return false;
      for (const json::Member& m : a.members) {
        const json::Value* other = b.Find(m.key);
        if (!other || !sameValue(m.value, *other)) return false;
      }
      return true;
  }
  // Reached only by a kind that the switch does not list.
  return false;
}

// Every value below goes into a document three ways (a param's value, a list
// item, a member of a nested object) and must come back as the same value.
void expectRoundTrip(const json::Value& value) {
  // The list puts a null before the value and a text after it, so a value that runs into its
  // neighbours on read-back changes them too.
  json::Value doc = json::Value::Object({
      {"value", value},
      {"items", json::Value::Array({json::Value::Null(), value, json::Value::String("after")})},
      {"nested", json::Value::Object({{"k", value}})},
  });
  auto y = FromJSON(doc);
  ASSERT_TRUE(y) << y.error().Text();
  auto back = ReadAll(*y);
  ASSERT_TRUE(back) << back.error().Text() << "\nyaml:\n" << *y;
  // Exactly one document is required, so a value written as "---" or "..." must not split or end
  // the stream.
  ASSERT_EQ(back->size(), 1u) << *y;
  EXPECT_TRUE(sameValue(back->front(), doc)) << "value: " << json::Marshal(value) << "\nyaml:\n" << *y
                                            << "read back: " << json::Marshal(back->front());
}

// The list covers signed zeros in several spellings, the smallest subnormal, the largest double,
// values beyond double range and values around the 64-bit integer limits.
const std::string kAwkwardNumbers[] = {
    "0", "-0", "-0.0", "-0e0", "-0E+5", "-0.000e-9", "0.0", "0e0", "1", "-1", "1.50", "1.0", "-1.0", "1e3", "1E3",
    "1e+3", "1e-3", "123e-2", "0.1", "0.30000000000000004", "1.5e300", "1e21", "1e20", "1e-7", "0.000001",
    "5e-324", "2.2250738585072014e-308", "1.7976931348623157e308", "1e400", "-1e400", "1e-400", "-1e-400",
    "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
    "18446744073709551615", "18446744073709551616", "-18446744073709551616", "100000000000000000000000",
    "123456789012345678901234567890", "0.1000000000000000000001", "-0.1000000000000000000001",
    "12345678901234567890123e-5",
};

// The texts include ones that look like other types, YAML indicators at the start, blanks at the
// edges, CR and Unicode line breaks, a BOM, a noncharacter and C0 controls.
const std::string kAwkwardTexts[] = {
    "", "-0", "0", "-0.0", "+1", ".5", "1.", "1e3", "0x1F", "0o17", "0b101", "017", "1_000", "1:20", "190:20:30.15",
    "2024-01-01", "2024-1-1", "2001-12-14t21:59:43.10-05:00", "true", "True", "TRUE", "yes", "Yes", "no", "NO",
    "on", "Off", "y", "n", "Y", "N", "~", "null", "Null", "NULL", ".inf", "-.Inf", ".NaN", "<<", "=", "- item",
    "-", "?", "? q", ":", ": c", "a:b", "a: b", "a:", "#c", "a #b", "a# b", "&a", "*a", "!t", "!!str x", "|", ">",
    "> x", "'q", "\"q", "%p", "@a", "`b", "---", "...", "--- x", "... x", "[a]", "{a: 1}", ",x", " lead",
    "trail ", "  ", "\t", "a\tb", "\n", "a\n", "a\n\n", "\na", "\n\nb\n", " \na", "a \nb", "a\n ",
    "a\r\nb", "a\rb", "\r", "a\x7f", "\xc2\x85", "\xc2\xa0", "nbsp\xc2\xa0", "\xe2\x80\xa8",
    "\xe2\x80\xa9", "\xef\xbb\xbf" "bom", "\xef\xbf\xbe", "\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac",
    "\xf0\x9f\x98\x80", "\x01", "\x1b[0m", "back\\slash", "quote ' and \" both", "a  b", "a   ",
};

TEST(YamlRoundTrip, AwkwardValuesReadBackAsTheSameValue) {
  for (const std::string& n : kAwkwardNumbers) expectRoundTrip(json::Value::Number(n));
  for (const std::string& t : kAwkwardTexts) {
    expectRoundTrip(json::Value::String(t));
    // A text as a member key, beside keys that look alike.
    expectRoundTrip(json::Value::Object({{t, json::Value::Number("1")}, {t + "x", json::Value::Bool(false)}}));
  }
  expectRoundTrip(json::Value::Array());
  expectRoundTrip(json::Value::Object());
  expectRoundTrip(json::Value::Array({json::Value::Array(), json::Value::Object(), json::Value::Null()}));
  json::Value deep = json::Value::Number("-0");
  // Object and list levels alternate around -0, 60 deep. With the document's own levels this stays
  // well under maxDepth 200.
  for (int i = 0; i < 60; ++i) deep = i % 2 ? json::Value::Array({deep}) : json::Value::Object({{"d", deep}});
  expectRoundTrip(deep);
}

// Generated texts and numbers, from a fixed seed so that a failure repeats.
TEST(YamlRoundTrip, GeneratedValuesReadBackAsTheSameValue) {
  std::mt19937 rng(20260101);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const std::string pieces[] = {
      "a", "Z", "0", "9", " ", "  ", "\t", "\n", "\r", "-", ":", "#", "'", "\"", "\\", ",", "[", "{", "}", "&",
      "*", "!", "|", ">", "%", "@", "`", "?", ".", "~", "yes", "null", "<<", "1e3", "0x", "\xc3\xa9", "\xc2\x85",
      "\xe2\x80\xa8", "\xef\xbb\xbf", "\xf0\x9f\x98\x80", "\x7f", "\x01", "word ", "longerword ",
  };
  for (int round = 0; round < 3000; ++round) {
    std::string t;
    const std::size_t len = pick(40);
    for (std::size_t i = 0; i < len; ++i) t += pieces[pick(std::size(pieces))];
    expectRoundTrip(json::Value::String(t));
    // Stops at the first failing value so that one fault does not repeat through 3000 rounds of
    // output.
    if (::testing::Test::HasFailure()) return;

    std::string n;
    if (pick(2)) n += "-";
    const std::size_t intDigits = 1 + pick(25);
    // The first digit is 1 to 9 two times in three; otherwise the integer part is a lone 0, since
    // JSON does not allow a leading zero before more digits.
    n += pick(3) ? std::to_string(1 + pick(9)) : "0";
    if (n.back() != '0') {
      for (std::size_t i = 1; i < intDigits; ++i) n += static_cast<char>('0' + pick(10));
    }
    if (pick(2)) {
      n += ".";
      const std::size_t frac = 1 + pick(25);
      // Two fraction digits in three are zero, which gives trailing zeros and long zero runs.
      for (std::size_t i = 0; i < frac; ++i) n += static_cast<char>('0' + (pick(3) ? 0 : pick(10)));
    }
    if (pick(2)) {
      n += pick(2) ? "e" : "E";
      if (pick(2)) n += pick(2) ? "-" : "+";
      // The exponent is usually under 30 but can reach 499, going past the range of a double.
      n += std::to_string(pick(2) ? pick(30) : pick(500));
    }
    expectRoundTrip(json::Value::Number(n));
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace ostrel::platform::yaml
