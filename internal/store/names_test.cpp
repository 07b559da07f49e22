#include <algorithm>
#include <cctype>

#include "entities/entities.h"
#include "internal/store/layout.h"
#include "internal/store/store_testing.h"

namespace ostrel::store {
namespace {

std::string hash16(std::string_view id) { return entities::HashBytes(id).substr(0, 16); }

TEST(FileNames, PortableIdsAreTheirOwnNamesOthersGetSlugs) {
  const std::string max128 = "a" + std::string(127, 'b');
  const std::string over128 = max128 + "c";
  struct Case {
    std::string id, want;
  } cases[] = {
      {"no-exfil", "no-exfil"},
      {"No_Exfil.v2", "No_Exfil.v2"},
      {max128, max128},
      {over128, max128.substr(0, 64) + "-" + hash16(over128)},
      {"no exfil", "no-exfil-" + hash16("no exfil")},
      {"a/b", "a-b-" + hash16("a/b")},
      {".hidden", "hidden-" + hash16(".hidden")},
      {"-dash", "dash-" + hash16("-dash")},
      {"ends\n", "ends-" + hash16("ends\n")},
      {"con", "con-" + hash16("con")},
      {"Con.txt", "con-txt-" + hash16("Con.txt")},
      {"lpt9", "lpt9-" + hash16("lpt9")},
      {"COM1.a.b", "com1-a-b-" + hash16("COM1.a.b")},
      {"com0", "com0"},
      {"console", "console"},
      {"...", hash16("...")},
      {"Grüße & Ünïcode", "gr-e-n-code-" + hash16("Grüße & Ünïcode")},
      {"\xE2\x84\xAA" "elvin", "kelvin-" + hash16("\xE2\x84\xAA" "elvin")},
      {"bad\xff" "byte", "bad-byte-" + hash16("bad\xff" "byte")},
  };
  for (const auto& c : cases) EXPECT_EQ(fileBaseName(c.id), c.want) << c.id;

  const std::string longID = std::string(100, 'x') + " and more";
  EXPECT_EQ(slug(longID), std::string(64, 'x') + "-" + hash16(longID));
  // The cut never leaves a "-" before the hash part.
  const std::string cutAtGap = std::string(63, 'y') + " z";
  EXPECT_EQ(slug(cutAtGap), std::string(63, 'y') + "-" + hash16(cutAtGap));
}

TEST(FileNames, NamesThatDifferOnlyInLetterCaseAllGetSlugs) {
  auto names = fileBaseNames("boundaries", {"Alpha", "alpha", "beta"});
  ASSERT_TRUE(names) << names.error().Text();
  EXPECT_EQ(*names, (std::vector<std::string>{"alpha-" + hash16("Alpha"), "alpha-" + hash16("alpha"), "beta"}));

  // A portable id that happens to equal another id's slug is slugged too.
  const std::string slugOfAB = slug("a b");
  auto clash = fileBaseNames("taints", {"a b", slugOfAB});
  ASSERT_TRUE(clash);
  EXPECT_EQ(*clash, (std::vector<std::string>{slugOfAB, slug(slugOfAB)}));
}

TEST(FileNames, ACollisionThatSlugsCannotSettleFails) {
  // "a b" and its slug share a name, so both are slugged; the slug of the
  // slug is itself a third id, which keeps its name in the first round.
  const std::string k1 = "a b";
  const std::string k2 = slug(k1);
  const std::string k3 = slug(k2);
  auto names = fileBaseNames("boundaries", {k1, k2, k3});
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().Text(), "file name collision in boundaries: \"" + k2 + "\" and \"" + k3 +
                                      "\" both resolve to " + k3 + ".yaml");
}

// Groups come in the order of their lower-cased names, wherever their
// members stand, and a name that none shares is in none.
TEST(FileNames, SharedFoldedNamesGroupsByLowerCase) {
  EXPECT_EQ(sharedFoldedNames({"b", "B", "a", "c", "A", "b"}),
            (std::vector<std::vector<std::size_t>>{{2, 4}, {0, 1, 5}}));
  EXPECT_TRUE(sharedFoldedNames({"x", "y", "X-"}).empty());
  EXPECT_TRUE(sharedFoldedNames({}).empty());
  // A group large enough that an unstable sort would mix its indices.
  std::vector<std::string> many;
  std::vector<std::size_t> all;
  for (std::size_t i = 0; i < 40; ++i) {
    many.push_back(i % 2 ? "a" : "A");
    all.push_back(i);
  }
  EXPECT_EQ(sharedFoldedNames(many), (std::vector<std::vector<std::size_t>>{all}));
}

// With two collisions that slugs cannot settle, the one reported is the
// first by lower-cased file name, not the one whose keys sort first.
TEST(FileNames, TheFirstCollisionByFileNameIsReported) {
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  const std::string b1 = "b x", b2 = upper(slug(b1)), b3 = slug(b2);
  const std::string a1 = "a y", a2 = slug(a1), a3 = slug(a2);
  std::vector<std::string> keys{b1, b2, b3, a1, a2, a3};
  std::sort(keys.begin(), keys.end());
  auto names = fileBaseNames("boundaries", std::vector<std::string_view>(keys.begin(), keys.end()));
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().Text(), "file name collision in boundaries: \"" + a2 + "\" and \"" + a3 +
                                      "\" both resolve to " + a3 + ".yaml");
}

}  // namespace
}  // namespace ostrel::store
