/*
 * Exercises FileStore::Save, which writes a resource set as one YAML file per resource under
 * boundaries, taints and variables, with a .ostrelctl marker directory beside them. Each test
 * builds a tree in a temporary directory, saves through saveError or New(root).Save, checks the
 * disk with Snapshot, ModeOf, Exists and StagingFiles, and then reads the tree back with Load.
 * Refused sets and layout violations must leave the disk byte for byte as it was. Successful saves
 * reuse existing spellings, prune other files and skip files that already hold the same bytes.
 * FaultyFileSystem hooks chosen filesystem operations to inject a disk failure, a half-made mkdir
 * or a directory swapped for a link in the middle of a save.
 */
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "internal/store/layout.h"
#include "internal/store/store_testing.h"
#include "testing/faulty_fs.h"
#include "testing/unprivileged.h"

namespace ostrel::store {
namespace {

using namespace testfix;
namespace fs = platform::fs;

// A multi-line rule with quotes and leading spaces; the expected file shows it written as a "code:
// |" block.
const std::string kRule =
    "@id(\"block-external-send\")\n"
    "forbid (actingPrincipal, forPrincipal, action == Action::\"execute_tool\", resource)\n"
    "when {\n"
    "    taints.before.contains(Taint::\"sensitive-data\") &&\n"
    "    !context.untrustedOutboundDomains.isEmpty()\n"
    "};\n";

// Its id "no-exfil" gives the file name no-exfil.yaml seen in the expected trees below.
entities::Boundary exampleBoundary() {
  entities::Boundary b;
  b.ID = "no-exfil";
  b.Name = "No data exfiltration";
  b.Description = "Stops agents sending sensitive data to external destinations.";
  b.Enabled = true;
  b.Severity = "HIGH";
  b.Enforcement = "PREVENT";
  b.Rules.push_back(entities::Rule{kRule});
  return b;
}

// Turns success into "no error" so that EXPECT_EQ prints the actual message on a mismatch; the OS
// filesystem is used unless a faulty one is passed.
std::string saveError(const std::string& root, const domain::ResourceSet& set, fs::FileSystem& fsys = fs::OS()) {
  auto st = FileStore(root, fsys).Save(Background(), set);
  return st ? std::string("no error") : st.error().Text();
}

TEST(SaveTree, PullIntoAnEmptyDirectory) {
  testing::TempDir dir;
  // Under umask 022 a 0750 mkdir keeps 0750, and staged files are chmod'ed to exactly 0600, so the
  // modes checked below do not depend on the caller's mask.
  ScopedUmask mask(022);
  // "work" does not exist yet, so the save must create the root itself.
  const std::string root = dir.path() + "/work";
  auto set = SetOf({exampleBoundary()}, {}, {MakeParam("max_attachment_mb", "25")});
  ASSERT_EQ(saveError(root, set), "no error");

  // The empty suffix checks the root itself.
  for (const char* d : {"", "/boundaries", "/taints", "/variables", "/.ostrelctl"}) {
    EXPECT_EQ(ModeOf(root + d), 0750u) << d;
  }
  const auto files = Snapshot(root);
  // Only taints is empty, so only it gets a .gitkeep. The marker directory keeps just .gitignore
  // because the pull marker is removed when the write ends.
  const std::map<std::string, std::string> want = {
      {".ostrelctl/.gitignore", "*\n"},
      {"boundaries/no-exfil.yaml",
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
       "    };\n"},
      {"taints/.gitkeep", ""},
      {"variables/max_attachment_mb.yaml",
       "data:\n"
       "  type: number\n"
       "  value: 25\n"
       "kind: param\n"
       "name: max_attachment_mb\n"},
  };
  EXPECT_EQ(files, want);
  // Every file, .gitignore and .gitkeep included, must be private.
  for (const auto& [rel, content] : files) EXPECT_EQ(ModeOf(root + "/" + rel), 0600u) << rel;

  auto loaded = New(root).Load(Background());
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(*loaded, set);
}

// The working directory is only searched and written in by a pull, never
// listed: one this user may not read is pulled into all the same.
TEST(SaveTree, PullIntoAWorkingDirectoryThatCannotBeListed) {
  testing::TempDir dir;
  const std::string root = dir.path() + "/work";
  ASSERT_TRUE(fs::MkdirAll(root, 0750));
  auto set = SetOf({exampleBoundary()}, {}, {});
  // The save runs as another user; an error from AsUnprivilegedUser means that could not be
  // arranged, and the test is skipped rather than failed.
  auto got = testing::AsUnprivilegedUser({dir.path()}, [&] {
    // 0333 grants write and search but no read, so the directory cannot be listed.
    if (::chmod(root.c_str(), 0333) != 0) return std::string("chmod failed");
    return saveError(root, set);
  });
  if (!got) GTEST_SKIP() << got.error();
  EXPECT_EQ(*got, "no error");
  // Read is restored so that the load below can list the tree.
  ASSERT_EQ(::chmod(root.c_str(), 0750), 0);
  auto loaded = New(root).Load(Background());
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(*loaded, set);
}

TEST(SaveTree, TextsRoundTripWithTheSameForm) {
  std::string longLine;
  // Appends "word0 word1 ..." until the line reaches 200 characters, then cuts it to exactly 200,
  // giving one long line with no break that must come back unchanged.
  for (int i = 0; longLine.size() < 200; ++i) longLine.append("word").append(std::to_string(i)).append(" ");
  longLine.resize(200);
  // Texts that YAML would otherwise read as a bool, number or null, tabs, trailing spaces and
  // newlines, multi-byte characters, quote and hash marks, and control bytes.
  const std::string texts[] = {
      "",  // an empty description is left out of the form; the rule keeps it
      "true",
      "yes",
      "123",
      "1.5",
      "null",
      "~",
      "a\ttab",
      longLine,
      "forbid (p, a, r)\nwhen { x };\n",
      "forbid (p, a, r)\nwhen { x };",
      "trailing  \nspaces \n",
      "\n",
      "\n\n\n",
      "grüße 日本語 \xF0\x9F\x98\x80",
      "# hash, 'quotes' and \"doubles\": here",
      "control \x01 and \x7f",
  };
  std::vector<entities::Boundary> bs;
  int i = 0;
  for (const std::string& t : texts) {
    // Each text goes into both of MakeBoundary's further arguments and into Tags, under ids b0 to
    // b16.
    auto b = MakeBoundary(std::string("b").append(std::to_string(i++)), t, t);
    b.Tags = {t, "tag"};
    bs.push_back(b);
  }
  std::vector<entities::Variable> vs = {
      MakeList("list", {R"("\ud83d\ude00 smile")", "1.50", "12345678901234567890123", R"({"b":[1,{"c":null}],"a":"x"})",
                        "true", R"("2024-01-01")"}),
      MakeParam("param", "1e400"),
  };
  const auto set = SetOf(bs, {MakeTaint("pii")}, vs);
  testing::TempDir dir;
  ASSERT_EQ(saveError(dir.path(), set), "no error");
  auto loaded = New(dir.path()).Load(Background());
  ASSERT_TRUE(loaded) << loaded.error().Text();

  for (const auto& [id, b] : set.Boundaries) {
    ASSERT_TRUE(loaded->Boundaries.contains(id));
    // Equal JSON forms and equal hashes show that no text changed on its way through the file.
    EXPECT_EQ(*loaded->Boundaries.at(id).MarshalJSON(), *b.MarshalJSON()) << id;
    EXPECT_EQ(*entities::Hash(loaded->Boundaries.at(id)), *entities::Hash(b)) << id;
  }
  // Raw values are written in their shortest form where that keeps their
  // value, so only a spelling may change.
  const auto& list = loaded->Variables.at("list");
  // The surrogate pair comes back as the UTF-8 character, "1.50" as "1.5" and the object with
  // sorted keys; the 23-digit integer, the bool and the date keep their spelling.
  EXPECT_EQ(list.Data.Items, (std::optional<std::vector<std::string>>(
                                 {"\"\xF0\x9F\x98\x80 smile\"", "1.5", "12345678901234567890123",
                                  R"({"a":"x","b":[1,{"c":null}]})", "true", R"("2024-01-01")"})));
  // The out-of-range number keeps its exact spelling.
  EXPECT_EQ(loaded->Variables.at("param").Data.Value, std::optional<std::string>("1e400"));

  // A second pull of what was read writes the same bytes.
  const auto first = Snapshot(dir.path());
  ASSERT_EQ(saveError(dir.path(), *loaded), "no error");
  EXPECT_EQ(Snapshot(dir.path()), first);
}

TEST(SaveTree, ReplacesTheTreeKeepingExistingSpellingsAndPruning) {
  testing::TempDir dir;
  ScopedUmask mask(022);
  const std::string root = dir.path();
  // The first save leaves old-one.yaml and an empty taints directory with its .gitkeep.
  ASSERT_EQ(saveError(root, SetOf({MakeBoundary("old-one")}, {}, {})), "no error");
  // A hand-renamed file, a file with loose bits and a category that will fill up.
  dir.Write("boundaries/No-Exfil.yaml", "broken: [\n", 0644);
  ASSERT_TRUE(Exists(root + "/taints/.gitkeep"));
  // variables stays empty, so its .gitkeep is written again, to "", in place.
  dir.Write("variables/.gitkeep", "keep", 0644);

  const auto set = SetOf({exampleBoundary()}, {MakeTaint("pii")}, {});
  ASSERT_EQ(saveError(root, set), "no error");
  const auto files = Snapshot(root);
  std::vector<std::string> names;
  for (const auto& [rel, content] : files) names.push_back(rel);
  // old-one.yaml is pruned, and taints/.gitkeep is removed now that taints holds pii.yaml.
  EXPECT_EQ(names, (std::vector<std::string>{".ostrelctl/.gitignore", "boundaries/No-Exfil.yaml", "taints/pii.yaml",
                                             "variables/.gitkeep"}));
  EXPECT_EQ(ModeOf(root + "/boundaries/No-Exfil.yaml"), 0600u);
  EXPECT_EQ(files.at("variables/.gitkeep"), "");
  EXPECT_EQ(ModeOf(root + "/variables/.gitkeep"), 0644u);  // written in place, keeps its bits
  // No tmp- staging files are left in the marker directory.
  EXPECT_TRUE(StagingFiles(root).empty());

  auto loaded = New(root).Load(Background());
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(*loaded, set);
}

// Existing files whose names differ only in letter case: the planned file
// takes the spelling that comes last in name order (byte order, so
// "NO-EXFIL" < "No-Exfil" < "no-exfil"), which survives with the new
// content; the others are pruned.
TEST(SaveTree, OfExistingSpellingsThatFoldTogetherTheLastInNameOrderIsKept) {
  struct C {
    std::vector<std::string> existing;
    std::string kept;
  };
  // Byte order puts uppercase before lowercase ('N' is 0x4E, 'n' is 0x6E), so "No-Exfil" sorts
  // before "nO-eXFIL" in the third case.
  const C cases[] = {
      {{"NO-EXFIL.yaml", "No-Exfil.yaml"}, "No-Exfil.yaml"},
      {{"NO-EXFIL.yaml", "No-Exfil.yaml", "no-exfil.yaml"}, "no-exfil.yaml"},
      {{"No-Exfil.yaml", "nO-eXFIL.yaml"}, "nO-eXFIL.yaml"},
  };
  for (const C& c : cases) {
    testing::TempDir dir;
    const std::string root = dir.path();
    MakeTree(dir);
    // The contents are not valid resources; the save only lists these names and never reads them.
    for (const std::string& name : c.existing) dir.Write("boundaries/" + name, "old: " + name + "\n");
    const auto set = SetOf({exampleBoundary()}, {}, {});
    ASSERT_EQ(saveError(root, set), "no error") << c.kept;
    std::vector<std::string> names;
    for (const auto& [rel, content] : Snapshot(root + "/boundaries")) names.push_back(rel);
    // Exactly one spelling survives; the others are pruned.
    EXPECT_EQ(names, std::vector<std::string>{c.kept});
    auto loaded = New(root).Load(Background());
    ASSERT_TRUE(loaded) << loaded.error().Text();
    EXPECT_EQ(*loaded, set) << c.kept;
  }
}

// The prune keeps every planned file although their names do not follow the
// keys' order: "a b" sorts before "a-a" as a key but its slug after it, and
// "B" takes the existing spelling "b.yaml".
TEST(SaveTree, ThePruneKeepsFilesWhoseNamesAreOutOfKeyOrder) {
  testing::TempDir dir;
  const std::string root = dir.path();
  // b.yaml exists with broken content; key "B" folds to it and takes its spelling.
  dir.Write("boundaries/b.yaml", "broken: [\n", 0644);
  // In key order "B" < "a b" < "a-a" (0x42 before 0x61, space before '-'), so the planned names
  // come out unsorted; the prune sorts them before searching.
  const auto set = SetOf({MakeBoundary("a b"), MakeBoundary("a-a"), MakeBoundary("B")}, {}, {});
  ASSERT_EQ(saveError(root, set), "no error");
  EXPECT_TRUE(Exists(root + "/boundaries/a-a.yaml"));
  EXPECT_TRUE(Exists(root + "/boundaries/b.yaml"));
  auto loaded = New(root).Load(Background());
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(*loaded, set);
}

TEST(SaveTree, ASecondPullOfTheSameAccountWritesNoFile) {
  testing::TempDir dir;
  const std::string root = dir.path();
  auto set = SetOf({exampleBoundary()}, {}, {MakeParam("max_attachment_mb", "25")});
  ASSERT_EQ(saveError(root, set), "no error");
  const std::string boundary = root + "/boundaries/no-exfil.yaml";
  const std::string variable = root + "/variables/max_attachment_mb.yaml";
  // Inode and modification time are taken from the first save's files.
  struct stat before{}, varBefore{};
  ASSERT_EQ(::stat(boundary.c_str(), &before), 0);
  ASSERT_EQ(::stat(variable.c_str(), &varBefore), 0);
  // A file whose bits were loosened is written again even with the same bytes.
  ASSERT_EQ(::chmod(variable.c_str(), 0644), 0);

  ASSERT_EQ(saveError(root, set), "no error");
  struct stat after{}, varAfter{};
  ASSERT_EQ(::stat(boundary.c_str(), &after), 0);
  ASSERT_EQ(::stat(variable.c_str(), &varAfter), 0);
  // The same inode and nanosecond mtime show the boundary file was neither renamed over nor
  // rewritten.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // The loosened file was staged and renamed in, so it is a new inode, back at 0600.
  EXPECT_NE(varAfter.st_ino, varBefore.st_ino);
  EXPECT_EQ(varAfter.st_mode & 0777, 0600u);
}

TEST(SaveTree, IdentityLivesInTheFileAndAPullRestoresTheExpectedName) {
  testing::TempDir dir;
  const std::string root = dir.path();
  MakeTree(dir);
  // The file name matches no key; the id inside names the resource, and an empty vorlinRules list
  // is accepted.
  dir.Write("boundaries/renamed-by-hand.yaml",
            "enabled: true\nenforcement: PREVENT\nid: no-exfil\nname: n\nseverity: HIGH\nvorlinRules: []\n");
  auto loaded = New(root).Load(Background());
  ASSERT_TRUE(loaded) << loaded.error().Text();
  ASSERT_TRUE(loaded->Boundaries.contains("no-exfil"));

  // The save writes the file under its expected name and prunes the hand-named one.
  ASSERT_EQ(saveError(root, *loaded), "no error");
  EXPECT_TRUE(Exists(root + "/boundaries/no-exfil.yaml"));
  EXPECT_FALSE(Exists(root + "/boundaries/renamed-by-hand.yaml"));
  auto again = New(root).Load(Background());
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, *loaded);
}

TEST(SaveTree, ALayoutViolationRefusesThePullBeforeAnyChange) {
  struct Case {
    std::string name;
    std::function<void(const testing::TempDir&)> make;
    std::string want;  // after the root
  };
  const Case cases[] = {
      {"stray file", [](auto& d) { d.Write("boundaries/README.md", "x"); },
       "store: unsupported resource layout: {root}/boundaries/README.md is not a .yaml resource file (remove it or "
       "rename it to *.yaml)"},
      {"nested directory", [](auto& d) { std::filesystem::create_directories(d.path() + "/taints/sub"); },
       "store: unsupported resource layout: {root}/taints/sub is a nested directory (resources must be flat .yaml "
       "files)"},
      {"yml file", [](auto& d) { d.Write("variables/v.yml", ""); },
       "store: unsupported resource layout: {root}/variables/v.yml has an unsupported extension (use lowercase "
       ".yaml)"},
      {"linked entry",
       [](auto& d) { std::filesystem::create_symlink(d.path() + "/x", d.path() + "/boundaries/l.yaml"); },
       "store: unsafe managed path: {root}/boundaries/l.yaml is a symlink"},
      {"linked .gitkeep",
       [](auto& d) { std::filesystem::create_symlink(d.path() + "/x", d.path() + "/taints/.gitkeep"); },
       "store: unsafe managed path: {root}/taints/.gitkeep is a symlink"},
      {"linked category",
       [](auto& d) {
         std::filesystem::remove_all(d.path() + "/variables");
         std::filesystem::create_directory_symlink(d.path() + "/elsewhere", d.path() + "/variables");
       },
       "store: unsafe managed path: {root}/variables is a symlink; managed directories must be real directories "
       "under the working dir"},
      {"category is a file",
       [](auto& d) {
         std::filesystem::remove_all(d.path() + "/taints");
         d.Write("taints", "");
       },
       "store: unsafe managed path: {root}/taints is not a directory"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const std::string root = dir.path();
    MakeTree(dir);
    // keep.yaml is listed in the tree but never read by the save.
    dir.Write("boundaries/keep.yaml", "id: keep\n");
    // elsewhere serves as the target of the links made by the cases.
    std::filesystem::create_directories(root + "/elsewhere");
    c.make(dir);
    const auto before = Snapshot(root);
    std::string want = c.want;
    // Each expected message spells the root as {root}, replaced here by the actual path.
    want.replace(want.find("{root}"), 6, root);
    // The layout check runs while the category directories are opened, before the marker directory
    // is made, and the set itself is valid, so the layout error is what returns.
    EXPECT_EQ(saveError(root, SetOf({exampleBoundary()}, {MakeTaint("t")}, {MakeParam("v", "1")})), want) << c.name;
    // Nothing changed on disk, and no marker directory was created.
    EXPECT_EQ(Snapshot(root), before) << c.name;
    EXPECT_FALSE(Exists(root + "/.ostrelctl")) << c.name;
  }
}

TEST(SaveTree, AMarkerDirectoryFileThatIsALinkFailsBeforeTheMarker) {
  testing::TempDir dir;
  const std::string root = dir.path();
  MakeTree(dir);
  dir.Write("outside", "x");
  std::filesystem::create_directories(root + "/.ostrelctl");
  // The .gitignore is a link pointing outside the tree.
  std::filesystem::create_symlink(root + "/outside", root + "/.ostrelctl/.gitignore");
  // The save writes the pull marker, then fails on the link; the marker it made is taken back, and
  // the link and its target are left alone.
  EXPECT_EQ(saveError(root, SetOf({exampleBoundary()}, {}, {})),
            "store: unsafe managed path: " + root + "/.ostrelctl/.gitignore is not a regular file");
  EXPECT_FALSE(Exists(root + "/.ostrelctl/pull-incomplete"));
  EXPECT_EQ(dir.Read("outside"), "x");
  // The tree still loads, so no marker stays behind to mark it interrupted.
  EXPECT_TRUE(New(root).Load(Background()));

  std::filesystem::remove_all(root + "/.ostrelctl");
  // The marker directory itself is now a link to boundaries.
  std::filesystem::create_symlink(root + "/boundaries", root + "/.ostrelctl");
  EXPECT_EQ(saveError(root, SetOf({exampleBoundary()}, {}, {})),
            "store: unsafe managed path: " + root +
                "/.ostrelctl is a symlink; managed directories must be real directories under the working dir");
}

TEST(SaveTree, InvalidSetsFailBeforeAnyChange) {
  testing::TempDir dir;
  const std::string root = dir.path();
  entities::Variable bad;
  bad.Name = "bad";
  // Kind "List" with a capital letter cannot be rendered.
  bad.Kind = "List";
  EXPECT_EQ(saveError(root, SetOf({}, {}, {bad})),
            "marshal bad: entities: unsupported variable kind \"List\" (want \"list\" or \"param\")");
  // k2 is the slug of "a b"; the three keys "a b", k2 and slug(k2) go into one category.
  const std::string k2 = slug("a b");
  // The expected message names k2 and slug(k2) as the colliding pair.
  EXPECT_EQ(saveError(root, SetOf({MakeBoundary("a b"), MakeBoundary(k2), MakeBoundary(slug(k2))}, {}, {})),
            "file name collision in boundaries: \"" + k2 + "\" and \"" + slug(k2) + "\" both resolve to " + slug(k2) +
                ".yaml");
  // Both refusals come before anything is created, so the temporary directory stays empty.
  EXPECT_TRUE(Snapshot(root).empty());

  auto ctx = Background().WithCancel();
  // A context cancelled before the call is refused at the very start of Save.
  ctx.Cancel();
  auto st = New(root).Save(ctx, SetOf({exampleBoundary()}, {}, {}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "write " + root + ": context canceled");
  EXPECT_TRUE(Snapshot(root).empty());
}

// A set whose files a read would refuse is refused before anything changes:
// the tree of the last pull stays as it was and readable, with no marker.
TEST(SaveTree, ASetThatWouldNotReadBackChangesNothing) {
  std::string deep = "1";
  // 250 nested brackets around 1.
  for (int i = 0; i < 250; ++i) deep = "[" + deep + "]";
  entities::Variable unset = MakeParam("unset", "");
  // The param keeps its name but has no value at all.
  unset.Data.Value.reset();
  struct C {
    const char* name;
    domain::ResourceSet set;
    std::string text;  // the error's text up to the cause
    std::string cause;
  };
  const std::string rest = " cannot be written as a resource file: ";
  const C cases[] = {
      {"a boundary with an empty id", SetOf({MakeBoundary(""), MakeBoundary("b")}, {}, {}),
       "item 1 of boundaries" + rest, "no id/name — every resource needs one"},
      {"a taint with an empty id", SetOf({}, {MakeTaint("")}, {}), "item 1 of taints" + rest,
       "no id/name — every resource needs one"},
      {"a variable with an empty name", SetOf({}, {}, {MakeParam("", "1")}), "item 1 of variables" + rest,
       "no id/name — every resource needs one"},
      {"a param whose value is null", SetOf({}, {}, {MakeParam("a", "1"), MakeParam("p", "null")}),
       "variables \"p\"" + rest, "missing required field(s): data.value"},
      {"a param without a value", SetOf({}, {}, {unset}), "variables \"unset\"" + rest,
       "missing required field(s): data.value"},
      {"a value nested deeper than a read allows", SetOf({}, {}, {MakeParam("deep", deep)}),
       "variables \"deep\"" + rest, "yaml: line "},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const std::string root = dir.path();
    // A valid tree from an earlier pull that every refusal must leave intact.
    const auto before = SetOf({MakeBoundary("kept")}, {}, {MakeParam("n", "1")});
    ASSERT_EQ(saveError(root, before), "no error");
    const auto files = Snapshot(root);

    auto st = New(root).Save(Background(), c.set);
    ASSERT_FALSE(st) << c.name;
    // Only the prefix is compared: the deep-nesting cause goes on with parser details after "yaml:
    // line ".
    EXPECT_EQ(st.error().Text().substr(0, c.text.size() + c.cause.size()), c.text + c.cause) << c.name;
    // Every case is classed as invalid content, whatever the cause.
    EXPECT_TRUE(errors::Is(st.error(), ErrInvalidContent)) << c.name;
    EXPECT_EQ(Snapshot(root), files) << c.name;
    auto loaded = New(root).Load(Background());
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().Text();
    EXPECT_EQ(*loaded, before) << c.name;
  }
}

// Files are rendered and checked as they are staged, so a set refused on the
// way takes back whatever the save had made: directories, the marker
// directory's files, staging files. Whatever stood before stays, and the
// failure reported is the one a check of every file before any other step
// would meet first.
TEST(SaveTree, ARefusedSetLeavesTheDiskAsItWas) {
  entities::Variable badKind;
  badKind.Name = "bad";
  badKind.Kind = "List";
  const std::string marshal = "marshal bad: entities: unsupported variable kind \"List\" (want \"list\" or \"param\")";
  // Some files pass and are staged before the one that fails.
  const auto refused = SetOf({MakeBoundary("a"), MakeBoundary("b")}, {MakeTaint("t")}, {MakeParam("p", "1"), badKind});
  struct C {
    const char* name;
    std::string sub;  // the root below the temporary directory
    std::function<void(const testing::TempDir&)> before;
    std::string want;
  };
  const C cases[] = {
      {"a root that does not exist yet", "/new/tree", nullptr, marshal},
      {"an empty root", "", nullptr, marshal},
      {"the tree of an earlier pull", "",
       [](auto& d) { ASSERT_TRUE(New(d.path()).Save(Background(), SetOf({MakeBoundary("a")}, {}, {}))); }, marshal},
      {"an interrupted earlier pull keeps its marker and staging files", "",
       [](auto& d) {
         // An interrupted earlier pull: its marker and a half-written staging file must survive,
         // because only what this save made is taken back.
         ASSERT_TRUE(New(d.path()).Save(Background(), SetOf({MakeBoundary("a")}, {}, {})));
         d.Write(".ostrelctl/pull-incomplete", "");
         d.Write(".ostrelctl/tmp-123", "half a fi");
       },
       marshal},
      {"a layout violation gives way to the unwritable file", "",
       [](auto& d) { d.Write("taints/README.md", "x"); }, marshal},
      {"a marker directory file that is a link gives way to the unwritable file", "",
       [](auto& d) {
         d.Write("outside", "x");
         std::filesystem::create_directories(d.path() + "/.ostrelctl");
         // The marker is a link, which stops the write from beginning; the refusal alone is
         // reported, since this is a layout failure rather than one of the disk.
         std::filesystem::create_symlink(d.path() + "/outside", d.path() + "/.ostrelctl/pull-incomplete");
       },
       marshal},
      {"a name collision in a later category gives way to the earlier unwritable file", "",
       nullptr, "item 1 of boundaries cannot be written as a resource file: no id/name — every resource needs one"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    if (c.before) c.before(dir);
    const std::string root = dir.path() + c.sub;
    const auto files = Snapshot(dir.path());
    domain::ResourceSet set = refused;
    // The collision case swaps in its own set.
    if (c.want != marshal) {
      set = SetOf({MakeBoundary(""), MakeBoundary("b")}, {MakeTaint("a b"), MakeTaint(slug("a b")), MakeTaint(slug(slug("a b")))}, {});
    }
    auto st = New(root).Save(Background(), set);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), c.want) << c.name;
    // The snapshot covers the temporary directory, so a root created below it would show up too.
    EXPECT_EQ(Snapshot(dir.path()), files) << c.name;
    if (c.sub.empty()) continue;
    // The directories created for /new/tree were removed again.
    EXPECT_FALSE(Exists(dir.path() + "/new")) << c.name;
  }
  // Nor is a directory left behind that was not there.
  testing::TempDir empty;
  // An existing empty root: the marker directory the save made is removed, and nothing else
  // remains.
  ASSERT_FALSE(New(empty.path()).Save(Background(), refused));
  EXPECT_TRUE(std::filesystem::is_empty(empty.path()));
}

// The marker directory's own files are written before the set is found
// unwritable; a refused set leaves them with the bytes they had.
TEST(SaveTree, ARefusedSetKeepsTheMarkerDirectorysFilesAsTheyWere) {
  // A valid param whose kind is then broken, so it fails only when rendered.
  entities::Variable badKind = MakeParam("bad", "1");
  badKind.Kind = "List";
  const auto refused = SetOf({MakeBoundary("a")}, {}, {MakeParam("p", "1"), badKind});
  struct C {
    const char* name;
    std::string gitignore;  // absent when empty
    std::string marker;     // absent when empty
  };
  const C cases[] = {
      {"a .gitignore the user extended", "*\n!notes.md\n", ""},
      {"a .gitignore of other lines beside an earlier marker", "# mine\n", "pid 42\n"},
      {"an earlier marker that holds text", "", "pid 42\n"},
  };
  for (const C& c : cases) {
    testing::TempDir dir;
    ASSERT_EQ(saveError(dir.path(), SetOf({MakeBoundary("kept")}, {}, {})), "no error") << c.name;
    // Dir.Write replaces the files the first save left.
    if (!c.gitignore.empty()) dir.Write(".ostrelctl/.gitignore", c.gitignore);
    if (!c.marker.empty()) dir.Write(".ostrelctl/pull-incomplete", c.marker);
    const auto files = Snapshot(dir.path());
    const auto mode = ModeOf(dir.path() + "/.ostrelctl/.gitignore");

    auto st = New(dir.path()).Save(Background(), refused);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), "marshal bad: entities: unsupported variable kind \"List\" (want \"list\" or \"param\")")
        << c.name;
    EXPECT_EQ(Snapshot(dir.path()), files) << c.name;
    // The old bytes are put back and the file keeps its mode.
    EXPECT_EQ(ModeOf(dir.path() + "/.ostrelctl/.gitignore"), mode) << c.name;
  }
}

// Creating a directory with its parents can stop halfway (a full disk after
// the first level): what it made before it stopped is taken back with the
// rest when the set turns out to be refused. The refusal is reported first,
// and the disk's failure is not hidden behind it.
TEST(SaveTree, ARefusedSetTakesBackWhatAHalfDoneMkdirMade) {
  entities::Variable badKind = MakeParam("bad", "1");
  badKind.Kind = "List";
  const auto refused = SetOf({MakeBoundary("a")}, {}, {MakeParam("p", "1"), badKind});
  for (const char* stopsAt : {"/.ostrelctl", "/boundaries", "/variables"}) {
    testing::TempDir dir;
    const std::string root = dir.path() + "/new/tree";
    const std::string target = root + stopsAt;
    // Fails only the MkdirAll of the target path, after making just the outermost missing
    // directory on the way to it, as a disk that fills up after one level would.
    testing::FaultyFileSystem faulty(fs::OS(), [&](testing::FaultyFileSystem::Op op, const std::string& path) -> Status {
      if (op != testing::FaultyFileSystem::Op::MkdirAll || path != target) return {};
      std::filesystem::path first = path;
      while (!Exists(first.parent_path().string())) first = first.parent_path();
      std::filesystem::create_directory(first);
      return errors::Fail(errors::New("mkdir " + path + ": no space left on device"));
    });
    auto st = FileStore(root, faulty).Save(Background(), refused);
    ASSERT_FALSE(st) << stopsAt;
    // The refusal comes first, and the disk's failure follows after "; also:", with its path given
    // twice because the failure of the held directory wraps the injected error.
    EXPECT_EQ(st.error().Text(), "marshal bad: entities: unsupported variable kind \"List\" (want \"list\" or \"param\")"
                                 "; also: mkdir " + target + ": mkdir " + target + ": no space left on device")
        << stopsAt;
    // Even the level the faulty mkdir made was taken back.
    EXPECT_FALSE(Exists(dir.path() + "/new")) << stopsAt;
  }
}

// Another process may swap a category directory for a link to a directory
// outside the tree while the pull runs (moving the real one aside). The save
// works in the directories it checked, held open, so nothing outside the
// tree is created, replaced or removed, whenever the swap comes.
TEST(SaveTree, ALinkSwappedInForACategoryWhileThePullRunsRedirectsNothing) {
  using Op = testing::FaultyFileSystem::Op;
  // Between the two sets some files change, some arrive and some go, so the save stages, renames
  // and prunes in every category.
  const auto before = SetOf({MakeBoundary("no-exfil"), MakeBoundary("going-away")},
                            {MakeTaint("pii"), MakeTaint("old-taint")}, {MakeParam("limit", "1"), MakeParam("old", "2")});
  const auto after = SetOf({MakeBoundary("no-exfil", "changed"), MakeBoundary("arriving")},
                           {MakeTaint("pii-2"), MakeTaint("new-taint")}, {MakeParam("limit", "3"), MakeParam("new", "4")});
  struct Moment {
    const char* name;
    // Whether the step is the moment to swap category dir c; renamed: a rename has happened.
    std::function<bool(Op op, const std::string& path, const std::string& c, bool renamed)> at;
  };
  // Four moments to swap a category: its listing during the check, the first staging file, the
  // first rename, and its listing after a rename, which is the prune's.
  const Moment moments[] = {
      {"while it lists the directory for its check",
       [](Op op, const std::string& path, const std::string& c, bool) { return op == Op::ReadDir && path == c; }},
      {"before staging", [](Op op, const std::string&, const std::string&, bool) { return op == Op::CreateTemp; }},
      {"before the renames", [](Op op, const std::string&, const std::string&, bool) { return op == Op::Rename; }},
      {"before the prune",
       [](Op op, const std::string& path, const std::string& c, bool renamed) {
         return renamed && op == Op::ReadDir && path == c;
       }},
  };
  for (const char* category : {"boundaries", "taints", "variables"}) {
    for (const Moment& m : moments) {
      const std::string context = std::string(category) + " " + m.name;
      testing::TempDir dir;
      const std::string root = dir.path() + "/tree";
      const std::string outside = dir.path() + "/outside";
      ASSERT_EQ(saveError(root, before), "no error");
      dir.Write("outside/victim.yaml", "keep me\n");
      const std::string c = root + "/" + category;
      bool swapped = false, renamed = false;
      testing::FaultyFileSystem racing(fs::OS(), [&](Op op, const std::string& path) -> Status {
        // The swap happens once: the real directory moves aside to .moved and a link to outside
        // takes its place.
        if (!swapped && m.at(op, path, c, renamed)) {
          swapped = true;
          std::filesystem::rename(c, c + ".moved");
          std::filesystem::create_directory_symlink(outside, c);
        }
        // Set after m.at is evaluated, so the rename that triggers "before the renames" does not
        // itself count as a rename.
        renamed = renamed || op == Op::Rename;
        return {};
      });
      auto st = FileStore(root, racing).Save(Background(), after);
      ASSERT_TRUE(swapped) << context;
      // Whatever the outcome, outside still holds only victim.yaml with its original bytes.
      EXPECT_EQ(Snapshot(outside), (std::map<std::string, std::string>{{"victim.yaml", "keep me\n"}})) << context;
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside), {}), 1) << context;
      // A failed save is allowed here; only redirection is ruled out.
      if (!st) continue;
      // Completed: in the directory it checked, wherever that now is.
      auto moved = std::filesystem::directory_iterator(c + ".moved");
      std::vector<std::string> names;
      for (const auto& e : moved) names.push_back(e.path().filename().string());
      std::sort(names.begin(), names.end());
      // Only the new set's files remain: the old ones were pruned, and no .gitkeep exists because
      // every category is filled.
      const std::map<std::string, std::vector<std::string>> want = {
          {"boundaries", {"arriving.yaml", "no-exfil.yaml"}},
          {"taints", {"new-taint.yaml", "pii-2.yaml"}},
          {"variables", {"limit.yaml", "new.yaml"}},
      };
      EXPECT_EQ(names, want.at(category)) << context;
    }
  }
}

TEST(SaveTree, APullClearsAnEarlierInterruption) {
  testing::TempDir dir;
  const std::string root = dir.path();
  ASSERT_EQ(saveError(root, SetOf({MakeBoundary("a")}, {}, {})), "no error");
  // Simulates a killed pull: the marker, two staging files and a broken resource file.
  dir.Write(".ostrelctl/pull-incomplete", "");
  dir.Write(".ostrelctl/tmp-123", "half a fi");
  dir.Write(".ostrelctl/tmp-456", "");
  dir.Write("boundaries/half.yaml", "id: [");
  // The interrupted tree does not load.
  ASSERT_FALSE(New(root).Load(Background()));

  const auto set = SetOf({MakeBoundary("b")}, {}, {});
  ASSERT_EQ(saveError(root, set), "no error");
  // Staging files left by the earlier pull are cleared when the save ends.
  EXPECT_TRUE(StagingFiles(root).empty());
  // The marker is removed and half.yaml is pruned, so the tree loads as the new set.
  EXPECT_FALSE(Exists(root + "/.ostrelctl/pull-incomplete"));
  auto loaded = New(root).Load(Background());
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(*loaded, set);
}

}  // namespace
}  // namespace ostrel::store
