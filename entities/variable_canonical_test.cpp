// A variable's canonical form is written directly, without writing its JSON
// form and reading it back. These tests hold it to the general route (write
// the JSON form, read it back, sort) byte for byte, errors included, over
// awkward raw values and over generated ones.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "entities/entities.h"
#include "entities/entities_testing.h"

namespace ostrel::entities {
namespace {

namespace json = platform::json;

Result<std::string> generalRoute(const Variable& v) {
  OSTREL_TRY_ASSIGN(const auto form, v.MarshalJSON());
  return json::Canonical(form);
}

// A result as one comparable text, a long one cut short (its digest tells it apart).
std::string describe(const Result<std::string>& r) {
  const std::string& text = r ? *r : r.error().Text();
  std::string shown = text.size() <= 240 ? text : text.substr(0, 200) + "... sha256 " + HashBytes(text);
  return (r ? "ok " : "error ") + json::QuoteString(shown);
}

// Canonical text and hash against the general route, errors compared by text.
void expectSameAsGeneralRoute(const Variable& v, const std::string& label) {
  const Result<std::string> want = generalRoute(v);
  const Result<std::string> got = Canonicalize(v);
  ASSERT_EQ(describe(got), describe(want)) << label;
  const Result<std::string> hash = Hash(v);
  ASSERT_EQ(hash.has_value(), want.has_value()) << label;
  if (want) {
    EXPECT_EQ(*hash, HashBytes(*want)) << label;
  } else {
    EXPECT_EQ(hash.error().Text(), want.error().Text()) << label;
  }
}

using testing::listVar;
using testing::paramVar;

Variable list(std::vector<Raw> items) { return listVar(std::move(items)); }

Variable param(std::optional<Raw> value) {
  Variable v = paramVar("limit", "");
  v.Data.Value = std::move(value);
  return v;
}

// Each raw value as a param's value, as a list's only item, after a plain
// item and before one, so that its place among others counts too.
void expectEveryPlacement(const Raw& raw, const std::string& label) {
  expectSameAsGeneralRoute(param(raw), "value " + label);
  expectSameAsGeneralRoute(list({raw}), "item " + label);
  expectSameAsGeneralRoute(list({"\"first\"", raw}), "second item " + label);
  expectSameAsGeneralRoute(list({raw, "{\"b\":1,\"a\":2}"}), "first item " + label);
}

std::string nested(int depth, char open, const std::string& inner = "1") {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open == '[' ? "[" : "{\"k\":";
  s += inner;
  for (int i = 0; i < depth; ++i) s += open == '[' ? ']' : '}';
  return s;
}

TEST(VariableCanonicalForm, AwkwardRawValuesMatchTheGeneralRoute) {
  const Raw values[] = {
      // Every kind of value, written plainly and with white space around and inside.
      "null", "true", "false", "0", "\"\"", "[]", "{}", " \t\n\r 7 \n", "[ 1 , [ ] , { } ]",
      "{ \"b\" : [ true , null ] , \"a\" : { \"d\" : 1 , \"c\" : 2 } }",
      // Numbers stay as written.
      "1.50", "-0.0", "-0", "1e300", "1E+300", "2.5e-7", "123456789012345678901234567890", "-9223372036854775809",
      // Escapes are normalised; what the writer escapes is escaped again.
      R"("\u0041\/\"\\\b\f\n\r\t")", R"("\u003c\u003e\u0026")", "\"<a & b>\"", R"("\u2028\u2029")",
      "\"\xE2\x80\xA8\xE2\x80\xA9\"", R"("\u0000\u001f\u007f")", R"("\ud83d\ude00")", R"("\ud800 lone")",
      R"("\udc00")", R"("\u00E9\u00e9")",
      // Unicode as bytes, valid and not.
      "\"\xC3\xA9\xF0\x9F\x98\x80\"", "\"\xFF\"", "\"\xE2\x82\"", "\"\xE2\x80<\"", "\"\xF0\xE2\x80\xA8\"",
      "\"\xC0\xAF\"", "\"\xED\xA0\x80\"", "\"\x7F\"",
      // Object keys: sorted byte-wise after unescaping, the last of a repeated key kept.
      R"({"b":1,"a":2,"a":3})", R"({"\u0062":1,"a":2,"b":4})", R"({"é":1,"z":2,"Z":3,"\u00e9":4,"":5})",
      "{\"\xFF\":1,\"\xEF\xBF\xBD\":2}", R"({"a<":1,"a":2,"a\u0000":3})",
      // Nested containers.
      "[{\"y\":[{\"b\":1,\"a\":[]}],\"x\":{}}]", nested(50, '['), nested(50, '{'),
  };
  for (const Raw& raw : values) expectEveryPlacement(raw, json::QuoteString(raw));
}

TEST(VariableCanonicalForm, InvalidRawValuesFailAsTheGeneralRouteDoes) {
  const Raw values[] = {
      "", " ", "{", "[1,]", "1 2", "nul", "tru", "\"open", "\"a\x01\"", "\"\\x\"", "\"\\u12\"", "01", "1.", "-",
      "1e", "+1", "{\"a\" 1}", "{1:2}", "[1 2]", "NaN", "'s'", "\xEF\xBB\xBF" "1",
  };
  for (const Raw& raw : values) expectEveryPlacement(raw, json::QuoteString(raw));
  // An absent value is null and absent items are an empty list, while an
  // empty one is no JSON at all.
  expectSameAsGeneralRoute(param(std::nullopt), "absent value");
  Variable noItems = list({});
  noItems.Data.Items.reset();
  expectSameAsGeneralRoute(noItems, "absent items");
  expectSameAsGeneralRoute(list({}), "no items");
}

// The read-back caps nesting counted from the top of the JSON form, where a
// list's items sit three levels deep and a param's value two; the writer
// caps each raw value on its own, far deeper, and its error comes first.
TEST(VariableCanonicalForm, NestingCapsCountFromTheTopOfTheForm) {
  for (int depth : {996, 997, 998, 999, 1000, 1001, 10000, 10001}) {
    for (char open : {'[', '{'}) {
      const std::string label = std::to_string(depth) + open;
      const Raw deep = nested(depth, open);
      expectEveryPlacement(deep, label);
      // Which failure is reported when a deep value meets an invalid one.
      expectSameAsGeneralRoute(list({deep, "{"}), label + " then invalid");
      expectSameAsGeneralRoute(list({"{", deep}), label + " after invalid");
      expectSameAsGeneralRoute(list({deep, nested(depth, open == '[' ? '{' : '[')}), label + " twice");
      expectSameAsGeneralRoute(list({deep, nested(depth, open, "x")}), label + " then deep and invalid");
    }
  }
}

TEST(VariableCanonicalForm, TextMembersAndKindsMatchTheGeneralRoute) {
  const std::string texts[] = {"", "plain", "<&>", "\u2028\u2029", std::string("\x00\x1f\x7f", 3), "\xC3\xA9",
                               "\xFF\xFE", "tab\tnl\n", "\"quote\\", "\xF0\x9F\x98\x80", "\xE2\x82"};
  for (const std::string& s : texts) {
    for (Variable v : {list({"1", "\"x\""}), param("{\"k\":[1]}")}) {
      v.Name = s;
      v.Description = s;
      v.Data.ElementType = s;
      v.Data.Type = s;
      expectSameAsGeneralRoute(v, json::QuoteString(s));
    }
  }
  // The members of the other kind are left out, valid or not.
  Variable listWithParamMembers = list({"1"});
  listWithParamMembers.Data.Type = "number";
  listWithParamMembers.Data.Value = "{";
  expectSameAsGeneralRoute(listWithParamMembers, "list with param members");
  Variable paramWithListMembers = param("1");
  paramWithListMembers.Data.ElementType = "string";
  paramWithListMembers.Data.Items = std::vector<Raw>{"{"};
  expectSameAsGeneralRoute(paramWithListMembers, "param with list members");
  for (std::string kind : {"List", "PARAM", "", "li\"st\n"}) {
    Variable v = list({"1"});
    v.Kind = kind;
    expectSameAsGeneralRoute(v, "kind " + json::QuoteString(kind));
  }
}

// Random JSON values with random spacing, escape spellings, invalid bytes
// and, now and then, a broken token; the seed is fixed so that a failure
// can be replayed.
class RawGenerator {
 public:
  explicit RawGenerator(std::uint32_t seed) : rng_(seed) {}

  Raw Next() {
    std::string out;
    value(out, 0);
    space(out);
    if (chance(10)) corrupt(out);
    return out;
  }

 private:
  bool chance(int oneIn) { return pick(oneIn) == 0; }
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint32_t>(n)); }

  void space(std::string& out) {
    static const char* const kSpaces[] = {"", "", "", " ", "\n  ", "\t", "\r\n"};
    out += kSpaces[pick(7)];
  }

  void corrupt(std::string& out) {
    static const char* const kBad[] = {",", "]", "}", "\"", "x", "\\", "\x01", "{", "-", "."};
    const std::size_t at = out.empty() ? 0 : static_cast<std::size_t>(pick(static_cast<int>(out.size()) + 1));
    out.insert(at, kBad[pick(10)]);
  }

  void number(std::string& out) {
    static const char* const kNumbers[] = {"0", "-0", "1.50", "-0.0", "1e300", "1E-5", "2.5e+10", "42",
                                           "123456789012345678901234567890", "-7", "0.000", "9007199254740993"};
    out += kNumbers[pick(12)];
  }

  void stringBody(std::string& out) {
    static const char* const kPieces[] = {
        "a", "Z", " ", "<", ">", "&", "\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t", "\\u0041",
        "\\u003C", "\\u00e9", "\\u2028", "\\ud83d\\ude00", "\\ud800", "\\udfff", "\\u0000", "\xC3\xA9",
        "\xE2\x80\xA8", "\xE2\x80\xA9", "\xF0\x9F\x98\x80", "\xFF", "\xE2\x82", "\xC0", "\x7F", "\xED\xA0\x80",
        "key", "k"};
    const int n = pick(6);
    for (int i = 0; i < n; ++i) out += kPieces[pick(33)];
  }

  void value(std::string& out, int depth) {
    space(out);
    const int kind = depth > 5 ? pick(5) : pick(7);
    switch (kind) {
      case 0: out += "null"; break;
      case 1: out += chance(2) ? "true" : "false"; break;
      case 2: number(out); break;
      case 3:
      case 4:
        out += '"';
        stringBody(out);
        out += '"';
        break;
      case 5: {
        out += '[';
        const int n = pick(4);
        for (int i = 0; i < n; ++i) {
          if (i) out += ',';
          value(out, depth + 1);
          space(out);
        }
        out += ']';
        break;
      }
      default: {
        out += '{';
        const int n = pick(5);
        for (int i = 0; i < n; ++i) {
          if (i) out += ',';
          space(out);
          out += '"';
          stringBody(out);
          out += '"';
          space(out);
          out += ':';
          value(out, depth + 1);
          space(out);
        }
        out += '}';
      }
    }
  }

  std::mt19937 rng_;
};

TEST(VariableCanonicalForm, GeneratedRawValuesMatchTheGeneralRoute) {
  RawGenerator gen(20240613);
  int valid = 0, invalid = 0;
  for (int i = 0; i < 3000; ++i) {
    const Raw a = gen.Next();
    const Raw b = gen.Next();
    const std::string label = "case " + std::to_string(i) + ": " + json::QuoteString(a) + " " + json::QuoteString(b);
    expectSameAsGeneralRoute(param(a), label);
    expectSameAsGeneralRoute(list({a, b}), label);
    (generalRoute(param(a)) ? valid : invalid)++;
  }
  // The generator must reach both outcomes, or half the comparison is idle.
  EXPECT_GT(valid, 1000);
  EXPECT_GT(invalid, 100);
}

}  // namespace
}  // namespace ostrel::entities
