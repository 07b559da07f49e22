// Reading an answer as it arrives: whatever the pieces it comes in, the items
// handed over and the skeleton left are the same, and a syntax error is the
// one a parse of the whole answer reports.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/bff/wire.h"

namespace ostrel::bff::wire {
namespace {

namespace json = platform::json;

// What one read yields: the items handed over, in order, with their member names; the skeleton as
// compact text after a successful Finish; or else the error text from Finish, with the skeleton
// left empty.
struct Outcome {
  std::vector<std::pair<std::string, std::string>> items;  // member, item text
  std::string skeleton;                                    // compact
  std::string error;
};

// Feeds body in pieces of the given size (0: whole).
Outcome readInPieces(const std::string& body, std::size_t size) {
  Outcome out;
  // The callback returns each item's position in out.items as its slot. Items that follow one
  // another therefore get slots in a row, which the stream merges into one run such as {"":[0,3]}.
  ItemStream s({"boundaries", "manifest"}, [&](std::string_view member, std::string_view src, const json::Value&) {
    out.items.emplace_back(std::string(member), std::string(src));
    return out.items.size() - 1;
  });
  // A first attempt that is dropped must leave nothing behind.
  s.Feed(R"({"boundaries":[{"id":"dropped"},)");
  // The dropped feed has already completed the item {"id":"dropped"} and handed it over. Reset
  // keeps the member names and the callback, so the reads below use the same stream.
  s.Reset();
  // This removes the dropped item handed over before Reset. Without it, slots would start at 1 and
  // every expected run would be off by one.
  out.items.clear();
  // A size of 0 makes the step the whole body, so there is a single Feed. With an empty body the
  // loop never runs, and Finish sees nothing. With 10 bytes in pieces of 7, the second substr is
  // cut to the remaining 3 bytes.
  for (std::size_t at = 0; at < body.size(); at += size ? size : body.size()) {
    s.Feed(std::string_view(body).substr(at, size ? size : body.size()));
  }
  if (auto st = s.Finish(); !st) {
    out.error = st.error().Text();
  } else {
    // Root is marshalled back to text, so blanks in the body, such as "} ,{", do not appear in the
    // skeleton that is compared.
    out.skeleton = json::Marshal(s.Root());
  }
  return out;
}

// nested(2) is "[[]]": arrays opened and closed to the given depth.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Each case is read whole and in pieces of 1, 2 and 7 bytes, so strings, escapes and keys are cut
// at many points. Every read must give the same items and skeleton.
TEST(ItemStream, HandsOverEachItemOfTheNamedArraysAndKeepsTheRest) {
  struct C {
    const char* name;
    std::string body;
    std::vector<std::pair<std::string, std::string>> items;
    std::string skeleton;
  };
  // Each run of items becomes {"":[first,count]}. Members not named, such as "taints" and "other",
  // keep their items. For a repeated member the skeleton's parse keeps the last value, [1,1].
  const C cases[] = {
      {"items one after another stand as one run",
       R"({"hashVersion":1,"boundaries":[{"id":"a"}, {"id":"b"} ,{"id":"c"}],"taints":[{"id":"t"}],"manifest":[]})",
       {{"boundaries", R"({"id":"a"})"}, {"boundaries", R"({"id":"b"})"}, {"boundaries", R"({"id":"c"})"}},
       R"({"hashVersion":1,"boundaries":[{"":[0,3]}],"taints":[{"id":"t"}],"manifest":[]})"},
      {"brackets, quotes and escapes inside strings",
       R"({"boundaries":[{"id":"a]}\"{[","n":"\\"}],"manifest":[{"k":"\u005d"}]})",
       {{"boundaries", R"({"id":"a]}\"{[","n":"\\"})"}, {"manifest", R"({"k":"\u005d"})"}},
       R"({"boundaries":[{"":[0,1]}],"manifest":[{"":[1,1]}]})"},
      {"a key written with escapes names the member", R"({"b\u006fundaries":[{"id":"a"}]})",
       {{"boundaries", R"({"id":"a"})"}}, R"({"boundaries":[{"":[0,1]}]})"},
      {"items that are not objects stay where they are",
       R"({"boundaries":[{"id":"a"},5,{"id":"b"},null]})",
       {{"boundaries", R"({"id":"a"})"}, {"boundaries", R"({"id":"b"})"}},
       R"({"boundaries":[{"":[0,1]},5,{"":[1,1]},null]})"},
      {"a named member that is not an array", R"({"boundaries":{"x":{"id":"a"}}})", {},
       R"({"boundaries":{"x":{"id":"a"}}})"},
      {"objects deeper down are part of their item", R"({"boundaries":[{"r":[{"c":1}]}],"other":[{"id":"x"}]})",
       {{"boundaries", R"({"r":[{"c":1}]})"}}, R"({"boundaries":[{"":[0,1]}],"other":[{"id":"x"}]})"},
      {"a repeated member keeps its last value", R"({"boundaries":[{"id":"a"}],"boundaries":[{"id":"b"}]})",
       {{"boundaries", R"({"id":"a"})"}, {"boundaries", R"({"id":"b"})"}}, R"({"boundaries":[{"":[1,1]}]})"},
      {"what follows the first value is not read", " {\"boundaries\":[{\"id\":\"a\"}]} {\"boundaries\":[{\"id\":\"b\"}]}",
       {{"boundaries", R"({"id":"a"})"}}, R"({"boundaries":[{"":[0,1]}]})"},
      {"an answer that is not an object", R"([{"id":"a"}] tail)", {}, R"([{"id":"a"}])"},
  };
  for (const C& c : cases) {
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{7}}) {
      Outcome got = readInPieces(c.body, size);
      EXPECT_EQ(got.error, "") << c.name << ", pieces of " << size;
      EXPECT_EQ(got.items, c.items) << c.name << ", pieces of " << size;
      EXPECT_EQ(got.skeleton, c.skeleton) << c.name << ", pieces of " << size;
    }
  }
}

TEST(ItemStream, ASyntaxErrorIsTheFirstOneOfTheWholeAnswer) {
  // limit parses as a whole answer, as checked below. over is one level deeper, and its whole
  // parse fails with the max-depth error.
  const std::string limit = "{\"boundaries\":[{\"r\":" + nested(997) + "}]}";
  const std::string over = "{\"boundaries\":[{\"r\":" + nested(998) + "}]}";
  struct C {
    const char* name;
    std::string body;
    std::string error;
  };
  // "before an item that is also broken" expects the error at "1 {", not the item's own error
  // after its key. The earlier break in the skeleton has to win.
  const C cases[] = {
      {"inside an item", R"({"boundaries":[{"id" "a"}]})", "invalid character '\"' after object key"},
      {"brackets that do not match inside an item", R"({"boundaries":[{"a":[1}]]})",
       "invalid character '}' after array element"},
      {"before an item that is also broken", R"({"boundaries":[1 {"id" "a"}]})",
       "invalid character '{' after array element"},
      {"between items", R"({"boundaries":[{"id":"a"} {"id":"b"}]})", "invalid character '{' after array element"},
      {"after an item", R"({"boundaries":[{"id":"a"}}})", "invalid character '}' after array element"},
      {"cut short inside an item", R"({"boundaries":[{"id":"a")", "unexpected end of JSON input"},
      {"cut short after an item", R"({"boundaries":[{"id":"a"},)", "unexpected end of JSON input"},
      {"an empty answer", "", "unexpected end of JSON input"},
      {"nested one level too deep", over, "invalid character '[' exceeded max depth"},
  };
  for (const C& c : cases) {
    // The whole answer's parse says the same.
    auto whole = json::Parse(firstValue(c.body));
    ASSERT_FALSE(whole.has_value()) << c.name;
    ASSERT_EQ(whole.error().Text(), c.error) << c.name;
    // Pieces of 1 and 3 bytes split the broken spots in different places, and 0 reads the body
    // whole.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
      Outcome got = readInPieces(c.body, size);
      EXPECT_EQ(got.error, c.error) << c.name << ", pieces of " << size;
    }
  }
  // Items may nest as deep as the whole answer allows, and no deeper.
  ASSERT_TRUE(json::Parse(limit).has_value());
  // Exactly one item handed over shows that the item's own parse, allowed two fewer levels, still
  // accepts nesting at the whole answer's limit.
  Outcome deep = readInPieces(limit, 0);
  EXPECT_EQ(deep.error, "");
  EXPECT_EQ(deep.items.size(), 1u);
}

}  // namespace
}  // namespace ostrel::bff::wire
