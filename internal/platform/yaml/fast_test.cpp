/*
 * Checks the fast reader against libyaml from four sides. Files in the layout FromJSON writes must
 * be accepted, and must give the same trees as ReadWithLibyaml. Everything else must be declined,
 * so that ReadAll's answer, errors included, is exactly libyaml's. Size and depth caps must still
 * produce libyaml's messages. A seeded generator writes random trees with FromJSON and makes byte
 * edits of each, and every text the fast reader accepts must read the same under libyaml.
 */
#include "internal/platform/yaml/fast.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "internal/platform/text/text.h"
#include "internal/platform/yaml/yaml.h"

namespace ostrel::platform::yaml {
namespace {

// One compact JSON line per document, each ending in a line feed, so a list of documents compares
// as one string; no documents gives the empty string.
std::string marshalAll(const std::vector<json::Value>& docs) {
  std::string out;
  for (const auto& d : docs) out.append(json::Marshal(d)).append("\n");
  return out;
}

// The documents as JSON lines, or the error text.
std::string viaLibyaml(std::string_view src, const ReadOptions& opts = {}) {
  auto docs = detail::ReadWithLibyaml(src, opts);
  return docs ? marshalAll(*docs) : "error: " + docs.error().Text();
}

// The same shape as viaLibyaml, so that a ReadAll result and a libyaml result, errors included,
// can be compared as plain strings.
std::string viaReadAll(std::string_view src, const ReadOptions& opts = {}) {
  auto docs = ReadAll(src, opts);
  return docs ? marshalAll(*docs) : "error: " + docs.error().Text();
}

// Each case must be accepted by ReadFast, and both readers must give exactly the expected
// document. For example "e: 0x1F" reads as 31, "l: 017" as the octal 15, "j: 2024-01-01" and "k:
// 1:20" stay text, and "o: 1e400" keeps its literal because no finite double holds it.
TEST(FastReader, ReadsThePulledLayoutAsLibyamlDoes) {
  struct Case {
    std::string yaml;
    std::string json;  // the one document, compact
  };
  const Case cases[] = {
      // A boundary file as a pull writes it.
      {"description: Stops agents sending data\n"
       "enabled: true\n"
       "id: no-exfil\n"
       "tags:\n"
       "- crm\n"
       "- pii\n"
       "vorlinRules:\n"
       "- code: |\n"
       "    forbid (p, a, r)\n"
       "    when { x };\n",
       R"({"description":"Stops agents sending data","enabled":true,"id":"no-exfil","tags":["crm","pii"],)"
       R"("vorlinRules":[{"code":"forbid (p, a, r)\nwhen { x };\n"}]})"},
      // YAML 1.1 resolution of plain scalars; quoted ones stay text.
      {"a: yes\nb: Off\nc: ~\nd: null\ne: 0x1F\nf: 1_000\ng: 1.50\nh: '1.50'\ni: \"true\"\nj: 2024-01-01\nk: 1:20\n"
       "l: 017\nm: .5\nn: -0\no: 1e400\n",
       R"({"a":true,"b":false,"c":null,"d":null,"e":31,"f":1000,"g":1.5,"h":"1.50","i":"true","j":"2024-01-01",)"
       R"("k":"1:20","l":15,"m":0.5,"n":0,"o":1e400})"},
      // Keys keep their text as written, whatever it would resolve to.
      {"true: 1\n'': 2\n\"x y\": 3\n1.50: 4\n~: 5\n", R"({"true":1,"":2,"x y":3,"1.50":4,"~":5})"},
      // Indicators inside plain scalars, and plain scalars that start with - ? :.
      {"a: -x\nb: ?y\nc: :z\nd: a:b\ne: a#b\nf: x, [y] {z} 'q' \"r\" & * ! | > % @ `\ng: é\u00a0日本\n",
       R"({"a":"-x","b":"?y","c":":z","d":"a:b","e":"a#b","f":"x, [y] {z} 'q' \"r\" & * ! | > % @ `",)"
       R"("g":"é\u00a0日本"})"},
      // Folded plain and quoted lines join with one blank.
      {"a: one two\n  three\n  four\nb: 'it''s\n  folded'\nc: \"x\n  \\ y\"\n",
       R"({"a":"one two three four","b":"it's folded","c":"x  y"})"},
      // Double-quoted escapes.
      {"k: \"\\0\\a\\b\\t\\n\\v\\f\\r\\e\\ \\\"\\\\\\N\\_\\L\\P\\x41\\u00e9\\U0001F600\\x7F\"\n",
       R"({"k":"\u0000\u0007\b\t\n\u000b\f\r\u001b \"\\\u0085\u00a0\u2028\u2029A\u00e9\ud83d\ude00\u007f"})"},
      // Literal blocks: clip, strip, keep, and indentation indicators.
      {"a: |\n  x\n\n  y\n\n\nb: |-\n  x\nc: |+\n  x\n\n\nd: |2\n    lead\n  rest\ne: |2-\n\n  after a break\n"
       "f: |2+\n\ng: |-\n  # not a comment\n  key: value\n  ---\n",
       R"({"a":"x\n\ny\n","b":"x","c":"x\n\n\n","d":"  lead\nrest\n","e":"\nafter a break","f":"\n",)"
       R"("g":"# not a comment\nkey: value\n---"})"},
      // Empty collections, nested sequences, mappings in sequences, null values.
      {"a: []\nb: {}\nc:\n- - 1\n  - []\n- - x: 1\n    y: {}\n- p:\n  - 1\n  q:\n    r: s\nd:\ne: 1\n",
       R"({"a":[],"b":{},"c":[[1,[]],[{"x":1,"y":{}}],{"p":[1],"q":{"r":"s"}}],"d":null,"e":1})"},
      // A top-level sequence, its items' plain scalars folded past its column.
      {"- a\n  b\n- 'c'\n- |\n  d\n", R"(["a b","c","d\n"])"},
      // What the writer gives for an empty tree.
      {"{}\n", "{}"},
      {"[]\n", "[]"},
  };
  // The expected JSON is parsed and printed again, so that both sides go through the same printer
  // for member order and number spelling.
  for (const auto& c : cases) {
    auto want = json::Parse(c.json);
    ASSERT_TRUE(want) << c.json;
    auto fast = detail::ReadFast(c.yaml, {});
    // ASSERT rather than EXPECT, since marshalling a declined result would read an empty optional.
    ASSERT_TRUE(fast.has_value()) << "declined:\n" << c.yaml;
    EXPECT_EQ(marshalAll(*fast), json::Marshal(*want) + "\n") << c.yaml;
    // Checking libyaml as well ties each expected tree to libyaml's reading, not only to the fast
    // reader's.
    EXPECT_EQ(viaLibyaml(c.yaml), json::Marshal(*want) + "\n") << c.yaml;
  }
}

// Every case here must be declined by ReadFast, and ReadAll must then give byte for byte what
// libyaml alone gives, error text included.
TEST(FastReader, HandsAnythingElseWholeToLibyaml) {
  struct Case {
    std::string what;
    std::string yaml;
  };
  const Case cases[] = {
      {"comment line", "# c\na: 1\n"},
      {"trailing comment", "a: 1 # c\n"},
      {"comment after a quoted value", "a: 'x' # c\n"},
      {"anchor and alias", "a: &x 1\nb: *x\n"},
      {"tag", "a: !!str 1\n"},
      {"flow sequence", "a: [1, 2]\n"},
      {"flow mapping", "a: {b: 1}\n"},
      {"spaced empty flow sequence", "a: [ ]\n"},
      {"document start", "---\na: 1\n"},
      {"document end", "a: 1\n...\n"},
      {"two documents", "a: 1\n---\nb: 2\n"},
      {"directive", "%YAML 1.1\n---\na: 1\n"},
      {"tab in indentation", "a:\n\tb: 1\n"},
      {"tab in a value", "a: x\ty\n"},
      {"carriage return", "a: 1\r\nb: 2\r\n"},
      {"duplicate key", "a: 1\nb: 2\na: 3\n"},
      {"duplicate key spelled differently", "a: 1\n'a': 2\n"},
      {"duplicate key in a large mapping",
       "k0: 0\nk1: 1\nk2: 2\nk3: 3\nk4: 4\nk5: 5\nk6: 6\nk7: 7\nk8: 8\nk9: 9\nk10: 10\nk11: 11\nk12: 12\nk13: 13\n"
       "k14: 14\nk15: 15\nk16: 16\nk17: 17\nk3: again\n"},
      {"merge key", "a: 1\nb:\n  <<: {c: 1}\n"},
      {"plain merge key with a block value", "b:\n  <<:\n    c: 1\n"},
      {"complex key", "? a\n: 1\n"},
      {"folded block", "a: >\n  x\n"},
      {"literal block with a comment on its header", "a: | # c\n  x\n"},
      {"indentation indicator 0", "a: |0\n  x\n"},
      {"control character", "a: x\x01y\n"},
      {"DEL", "a: x\x7Fy\n"},
      {"invalid UTF-8", "a: x\xC3(\n"},
      {"overlong UTF-8", "a: \xC0\xAF\n"},
      {"byte-order mark", "\xEF\xBB\xBF" "a: 1\n"},
      {"raw next-line character", "a: x\xC2\x85y\n"},
      {"raw line separator", "a: x\xE2\x80\xA8y\n"},
      {"no final line feed", "a: 1"},
      {"empty text", ""},
      {"empty line between entries", "a: 1\n\nb: 2\n"},
      {"blank-only line", "a: 1\n  \nb: 2\n"},
      {"trailing blank", "a: 1 \n"},
      {"blank before the colon", "a : 1\n"},
      {"value that holds a mapping", "a: b: c\n"},
      {"value that ends in a colon", "a: b:\n"},
      {"continuation that holds a mapping", "a: b\n  c: d\n"},
      {"continuation after an empty line", "a: b\n\n  c\n"},
      {"continuation at the mapping's own column", "a:\n  b: x\n c\n"},
      {"number JSON cannot hold", "a: .inf\n"},
      {"key JSON cannot hold", ".nan: 1\n"},
      {"unknown escape", "a: \"\\q\"\n"},
      {"escaped line break", "a: \"x\\\n  y\"\n"},
      {"surrogate escape", "a: \"\\uD800\"\n"},
      {"quoted key over two lines", "'a\n  b': 1\n"},
      {"quoted value followed by text", "a: 'x' y\n"},
      {"top-level scalar", "just text\n"},
      {"top-level flow sequence", "[1]\n"},
      {"indented top level", "  a: 1\n"},
      {"sequence indented under its key", "a:\n  - 1\n"},
      {"mapping indented four", "a:\n    b: 1\n"},
      {"sequence then mapping at one column", "- a\nb: 1\n"},
      {"two blanks after a dash", "-  a\n"},
      {"empty sequence item", "-\n- a\n"},
      {"long key", std::string(1100, 'k') + ": 1\n"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(detail::ReadFast(c.yaml, {}).has_value()) << c.what;
    // Because the fast reader declined, this shows ReadAll passed the text on to libyaml
    // unchanged.
    EXPECT_EQ(viaReadAll(c.yaml), viaLibyaml(c.yaml)) << c.what;
  }
}

// Cap errors must carry libyaml's wording and line, because the fast reader declines near the caps
// and never reports an error of its own.
TEST(FastReader, CapsGiveLibyamlsMessage) {
  ReadOptions few;
  few.maxNodes = 6;
  // A mapping and six scalars.
  EXPECT_EQ(viaReadAll("a: 1\nb: 2\nc: 3\n", few), "error: yaml: line 3: document is too large (more than 6 nodes)");
  ReadOptions shortText;
  shortText.maxTextBytes = 8;
  EXPECT_EQ(viaReadAll("a: |\n  1234567\n", shortText),
            "error: yaml: line 1: document is too large (more than 8 bytes of text)");
  ReadOptions shallow;
  shallow.maxDepth = 2;
  EXPECT_EQ(viaReadAll("a:\n  b:\n    c: 1\n", shallow), "error: yaml: line 3: exceeded max depth of 2");
  EXPECT_EQ(viaReadAll("a:\n  b: 1\n", shallow), "{\"a\":{\"b\":1}}\n");
  // Deeper than the fast reader goes, within the caller's cap.
  std::string deep;
  // Line i is indented 2*i spaces, which gives 150 nested mappings, each the value of a "k" key,
  // the last one with an empty value.
  for (int i = 0; i < 150; ++i) deep += std::string(static_cast<std::size_t>(i) * 2, ' ') + "k:\n";
  EXPECT_FALSE(detail::ReadFast(deep, {}).has_value());
  EXPECT_EQ(viaReadAll(deep), viaLibyaml(deep));
}

// ------------------------------------------------------------ differential

// Pieces of text that YAML treats specially somewhere, and ordinary words.
const std::vector<std::string>& fragments() {
  // Built once and shared by every call. It holds indicators, breaks, tabs, quotes, non-ASCII
  // text, stray bytes and YAML 1.1 words, so that generated text hits the quoting and resolution
  // rules.
  static const std::vector<std::string> f = {
      "", " ", "  ", "a", "word", "Key", "x y", ": ", ":", " #", "#", "'", "\"", "\\", "\t", "\n", "\n\n", "\r",
      "- ", "-", "? ", "?", "---", "...", "|", ">", "&a", "*a", "!t", "%", "@", "`", "[", "]", "{", "}", ",",
      "[]", "{}", "é", "\u00a0", "日本語", "\u2028", "\u2029", "\u0085", "\ufeff", "\U0001F600", "\x01", "\x7f",
      "\xff", "yes", "No", "ON", "y", "~", "null", "true", "0", "-0", "0x1F", "0o17", "017", "1_000", "1.50", ".5",
      "1e3", "+12", "-.inf", ".nan", ".Inf", "2024-01-01", "2024-1-2T10:00:00Z", "1:20", "190:20:30", "<<",
      "forbid (principal, action, resource)", "when { context.x };", "// comment",
  };
  return f;
}

// Number literals meant to test FormatNumber both ways: integers near and past the 64-bit limits,
// values outside double range, and fractions a double cannot hold exactly.
const std::vector<std::string>& numberLiterals() {
  static const std::vector<std::string> n = {
      "0", "-1", "25", "1.5", "1.50", "1e+21", "1e21", "0.1", "-0", "-0.0", "9223372036854775807",
      "9223372036854775808", "18446744073709551616", "12345678901234567890123", "0.1000000000000000000001",
      "1e400", "1e-400", "0.000001", "1.5e-7", "100000000000000000000000",
  };
  return n;
}

// Makes random JSON trees and byte edits of their YAML. Every choice comes from one
// std::mt19937_64 seeded in the constructor, so a seed repeats a run on the same standard library.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  // One time in ten (pick(10) == 0) the top level may be any value, a scalar included; otherwise
  // it is a mapping.
  json::Value Document() {
    // Mostly what a pull writes: a mapping at the top.
    if (pick(10) == 0) return value(1);
    return object(0);
  }

  // One to three single-byte insertions, deletions or replacements with
  // bytes that mean something to YAML.
  std::string Edit(std::string doc) {
    static const std::string alphabet = " \n-:#'\"\\|>[]{},&*!?\t\r0a+.~%\xC2\x85\xE2";
    // Gives 1 to 3 edits. Each edit is chosen on its own, so a later one may undo or move an
    // earlier one.
    const int edits = 1 + pick(3);
    for (int e = 0; e < edits; ++e) {
      // at can equal doc.size(): an insert there appends, and the erase and replace below then do
      // nothing.
      const std::size_t at = doc.empty() ? 0 : pick(doc.size() + 1);
      const char b = alphabet[pick(alphabet.size())];
      switch (pick(3)) {
        case 0:
          doc.insert(doc.begin() + static_cast<std::ptrdiff_t>(at), b);
          break;
        case 1:
          if (at < doc.size()) doc.erase(at, 1);
          break;
        default:
          if (at < doc.size()) doc[at] = b;
          break;
      }
    }
    return doc;
  }

 private:
  // A uniform value in [0, n-1]. n must be at least 1, since n - 1 wraps around for 0.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  std::string text(bool key) {
    std::string s;
    // Keys are mostly short: long or multi-line ones are written as complex
    // keys, which only libyaml reads.
    switch (key && pick(10) ? 2 : pick(8)) {
      case 0: {  // long enough to fold
        // The loop runs until the text reaches 60 to 259 bytes, so it may overshoot by the last
        // fragment and its blank.
        const std::size_t len = 60 + pick(200);
        while (s.size() < len) s += fragments()[pick(fragments().size())] + (pick(3) ? " " : "");
        break;
      }
      case 1: {  // several lines, maybe blank ones and trailing breaks
        const int lines = 1 + static_cast<int>(pick(5));
        for (int i = 0; i < lines; ++i) {
          // Two times in three a line gets an indent, which is zero half the time and 0 to 5
          // blanks otherwise.
          if (pick(3)) s += std::string(pick(2) ? 0 : pick(6), ' ');
          s += fragments()[pick(fragments().size())] + "x" + fragments()[pick(fragments().size())];
          // One or two line feeds, so blank lines appear between the text lines.
          s += std::string(1 + pick(2), '\n');
        }
        // Half the time one final line feed is dropped, so the text ends in one break or none.
        if (pick(2)) s.pop_back();
        break;
      }
      default: {
        // Keys get 1 or 2 fragments and values 0 to 4, where 0 gives the empty string.
        const std::size_t parts = key ? 1 + pick(2) : pick(5);
        for (std::size_t i = 0; i < parts; ++i) s += fragments()[pick(fragments().size())];
        break;
      }
    }
    return s;
  }

  json::Value value(int depth) {
    // From depth 4 on only cases 0 to 3, the scalars, can come up, which bounds how deep a tree
    // grows.
    switch (pick(depth >= 4 ? 4 : 6)) {
      case 0:
        // null one time in four, otherwise true or false with even odds.
        return pick(4) == 0 ? json::Value::Null() : json::Value::Bool(pick(2) == 0);
      case 1:
        return json::Value::Number(numberLiterals()[pick(numberLiterals().size())]);
      case 2:
      case 3:
        return json::Value::String(text(false));
      case 4:
        return object(depth + 1);
      default: {
        std::vector<json::Value> items;
        // 0 to 4 items, so empty sequences come up often.
        const std::size_t n = pick(5);
        for (std::size_t i = 0; i < n; ++i) items.push_back(value(depth + 1));
        return json::Value::Array(std::move(items));
      }
    }
  }

  json::Value object(int depth) {
    std::vector<json::Member> members;
    // 0 to 6 attempts, so a mapping may be empty.
    const std::size_t n = pick(7);
    for (std::size_t i = 0; i < n; ++i) {
      // Two times in three the key is "k" plus its index, which is unique within this mapping;
      // otherwise it is generated text.
      std::string k = pick(3) ? "k" + std::to_string(i) : text(true);
      // Mostly keys of one line, as resources have: others are written as
      // complex keys, which only libyaml reads.
      if (pick(10)) std::replace(k.begin(), k.end(), '\n', ' ');
      // A key equal to an earlier one is dropped with its value, so every generated mapping has
      // distinct keys and may end with fewer than n members.
      bool fresh = true;
      for (const auto& m : members) fresh = fresh && m.key != k;
      if (fresh) members.push_back(json::Member{std::move(k), value(depth + 1)});
    }
    return json::Value::Object(std::move(members));
  }

  std::mt19937_64 rng_;
};

// U+2028 and U+2029, searched as their UTF-8 bytes.
bool hasLineSeparator(std::string_view s) {
  return s.find("\u2028") != std::string_view::npos || s.find("\u2029") != std::string_view::npos;
}

// Any of line feed, carriage return, U+0085 or the two separators.
bool hasBreak(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos || s.find("\u0085") != std::string_view::npos ||
         hasLineSeparator(s);
}

// Whether the writer puts v in the layout the fast reader is for: no key
// that it must write as a complex key (one that holds a line break, or is
// longer than 128 bytes) and no text with a line or paragraph separator,
// which it writes unescaped in single quotes.
bool ordinary(const json::Value& v) {
  switch (v.kind) {
    case json::Value::Kind::String:
      return !hasLineSeparator(v.text);
    case json::Value::Kind::Array:
      return std::all_of(v.items.begin(), v.items.end(), ordinary);
    case json::Value::Kind::Object:
      return std::all_of(v.members.begin(), v.members.end(), [](const json::Member& m) {
        // The length is measured after ToValidUTF8, because Emitter::text repairs invalid UTF-8
        // before it writes a key.
        return !hasBreak(m.key) && text::ToValidUTF8(m.key).size() <= 128 && ordinary(m.value);
      });
    default:
      return true;
  }
}

// Whenever the fast reader gives a tree, libyaml must give the same one.
TEST(FastReader, AgreesWithLibyamlOnGeneratedDocumentsAndTheirEdits) {
  std::size_t documents = 3000;
  // strtoull gives 0 for text that is not a number, which runs no documents.
  if (const char* n = std::getenv("OSTREL_YAML_DIFF_ITERATIONS")) documents = std::strtoull(n, nullptr, 10);
  std::uint64_t seed = 20240611;
  if (const char* s = std::getenv("OSTREL_YAML_DIFF_SEED")) seed = std::strtoull(s, nullptr, 10);
  Generator gen(seed);

  // ordinaryDeclined and failures are counted so that only the first five of each are reported;
  // the others feed the summary line.
  std::size_t ordinaryDeclined = 0, written = 0, writtenFast = 0, edited = 0, editedFast = 0, failures = 0;
  // Returns whether the fast reader accepted doc. Only then is the result compared with libyaml's,
  // because a declined text is libyaml's alone anyway.
  auto check = [&](const std::string& doc) {
    auto fast = detail::ReadFast(doc, {});
    if (!fast) return false;
    const std::string got = marshalAll(*fast);
    const std::string want = viaLibyaml(doc);
    // failures is raised only when the outputs differ; the short-circuit keeps it from counting
    // matches.
    if (got != want && ++failures <= 5) {
      ADD_FAILURE() << "document " << json::QuoteString(doc) << "\nfast:    " << got << "libyaml: " << want;
    }
    return true;
  };
  // The run stops once more than five mismatches have been seen.
  for (std::size_t i = 0; i < documents && failures <= 5; ++i) {
    const json::Value v = gen.Document();
    auto doc = FromJSON(v);
    // FromJSON must succeed for every generated tree, since the writer repairs invalid UTF-8
    // before it writes any text.
    ASSERT_TRUE(doc) << doc.error().Text();
    ++written;
    const bool fast = check(*doc);
    writtenFast += fast ? 1 : 0;
    // The point of the reader: what a pull writes takes the fast path.
    if (!fast && (v.IsObject() || v.IsArray()) && ordinary(v) && ++ordinaryDeclined <= 5) {
      ADD_FAILURE() << "declined a written document: " << json::QuoteString(*doc);
    }
    for (int e = 0; e < 3; ++e) {
      ++edited;
      // Each of the three edits starts again from the unedited text.
      editedFast += check(gen.Edit(*doc)) ? 1 : 0;
    }
  }
  // The seed is printed so that a failing run can be repeated through OSTREL_YAML_DIFF_SEED.
  std::cout << "seed " << seed << ": " << writtenFast << " of " << written << " written and " << editedFast << " of "
            << edited << " edited documents read by the fast reader\n";
}

}  // namespace
}  // namespace ostrel::platform::yaml
