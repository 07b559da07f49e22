/*
 * Tests for loading a store directory with FileStore: each case builds a fresh temporary tree,
 * usually through MakeTree, damages or fills it, and checks the exact error text and error kind
 * that Load returns. The tree checks come first. They cover the three category directories, the
 * interrupted-pull marker and the layout rules for every entry in a category. The content checks
 * follow: YAML conversion and validation, duplicates across files, reserved taints, links swapped
 * in during the read, permissions, size and nesting limits, cancellation, and per-category hashes
 * from LoadHashed.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

#include "internal/store/layout.h"
#include "internal/store/store_testing.h"
#include "testing/faulty_fs.h"
#include "testing/unprivileged.h"

namespace ostrel::store {
namespace {

using namespace testfix;
namespace fs = platform::fs;

// A minimal boundary that passes every content check; several tests append to it or write it twice
// to provoke one specific error.
const char* const kBoundaryYAML =
    "enabled: true\n"
    "enforcement: PREVENT\n"
    "id: no-exfil\n"
    "name: No data exfiltration\n"
    "severity: HIGH\n"
    "vorlinRules:\n"
    "- code: permit;\n";

// Builds the store directly so a test can pass a fault-injecting file system. It flattens the
// result to the error text or "no error", so a test that expects failure compares one string.
std::string loadError(const std::string& root, fs::FileSystem& fsys = fs::OS()) {
  auto set = FileStore(root, fsys).Load(Background());
  return set ? std::string("no error") : set.error().Text();
}

// Changes the working directory for the scope (the store joins paths lexically).
class ScopedChdir {
 public:
  // The old directory is captured in the initializer before the change, and the destructor
  // restores it. The working directory is process-wide, so it stays changed for the whole lifetime
  // of this object.
  explicit ScopedChdir(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedChdir() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// An empty root lists all three missing categories in one message, in the order boundaries,
// taints, variables.
TEST(LoadTree, MissingCategoriesAreNamedTogether) {
  testing::TempDir dir;
  const std::string root = dir.path();
  auto set = New(root).Load(Background());
  ASSERT_FALSE(set);
  EXPECT_TRUE(errors::Is(set.error(), ErrStoreNotInitialized));
  EXPECT_EQ(set.error().Text(), "store: working directory is not initialized: boundaries/, taints/, variables/ missing under " +
                                    root + " (run 'pull' first, or check --dir)");

  // With two categories present, only the one still missing is named.
  std::filesystem::create_directories(root + "/boundaries");
  std::filesystem::create_directories(root + "/taints");
  EXPECT_EQ(loadError(root), "store: working directory is not initialized: variables/ missing under " + root +
                                 " (run 'pull' first, or check --dir)");
}

// The link target is a real directory inside the root, and it is still refused because the
// category entry itself is a link.
TEST(LoadTree, CategoryThatIsNotARealDirectoryIsUnsafe) {
  testing::TempDir dir;
  const std::string root = dir.path();
  MakeTree(dir);
  std::filesystem::create_directories(root + "/elsewhere");
  std::filesystem::remove(root + "/taints");
  std::filesystem::create_directory_symlink(root + "/elsewhere", root + "/taints");
  auto set = New(root).Load(Background());
  ASSERT_FALSE(set);
  EXPECT_TRUE(errors::Is(set.error(), ErrUnsafeManagedPath));
  EXPECT_EQ(set.error().Text(), "store: unsafe managed path: " + root +
                                    "/taints is a symlink; managed directories must be real directories under the working dir");

  std::filesystem::remove(root + "/taints");
  // A regular file in place of the category gets a shorter message, with no advice about real
  // directories.
  dir.Write("taints", "not a directory");
  EXPECT_EQ(loadError(root), "store: unsafe managed path: " + root + "/taints is not a directory");
}

// Once the marker exists, a tree that loaded fine a moment earlier fails with ErrPullInterrupted;
// deleting nothing else is needed.
TEST(LoadTree, AnInterruptedPullBlocksEveryRead) {
  testing::TempDir dir;
  const std::string root = dir.path();
  MakeTree(dir);
  dir.Write("boundaries/no-exfil.yaml", kBoundaryYAML);
  ASSERT_TRUE(New(root).Load(Background()));

  const std::string want = "store: previous pull was interrupted; local data may be incomplete: re-run 'pull' before "
                           "diff/push (dir " + root + ")";
  // An empty file is enough; only the marker's presence matters.
  dir.Write(".ostrelctl/pull-incomplete", "");
  auto set = New(root).Load(Background());
  ASSERT_FALSE(set);
  EXPECT_TRUE(errors::Is(set.error(), ErrPullInterrupted));
  EXPECT_EQ(set.error().Text(), want);

  // A directory of that name, or a link, counts too; and the marker comes before the tree check.
  std::filesystem::remove(root + "/.ostrelctl/pull-incomplete");
  // Deleting variables/ would normally produce the not-initialized error. Getting the
  // interrupted-pull text instead shows that the marker is checked before the category tree.
  std::filesystem::create_directories(root + "/.ostrelctl/pull-incomplete");
  std::filesystem::remove_all(root + "/variables");
  EXPECT_EQ(loadError(root), want);
  std::filesystem::remove(root + "/.ostrelctl/pull-incomplete");
  // A dangling link still counts, so the presence test cannot depend on following the link to a
  // target.
  std::filesystem::create_symlink("/nonexistent", root + "/.ostrelctl/pull-incomplete");
  EXPECT_EQ(loadError(root), want);
}

// Each case adds one bad entry to boundaries/ and expects a message naming that entry plus the
// matching error kind. The last two cases pin the order of checks.
TEST(LoadTree, LayoutRulesRefuseEveryStrayEntry) {
  struct Case {
    std::string name;
    std::function<void(const testing::TempDir&)> make;
    std::string want;  // after "<root>/boundaries/"
    // Points at the expected error value, and errors::Is matches the returned error against it.
    const errors::Error* sentinel;
  };
  const Case cases[] = {
      {"stray file", [](auto& d) { d.Write("boundaries/README.md", "x"); },
       "README.md is not a .yaml resource file (remove it or rename it to *.yaml)", &ErrUnsupportedLayout},
      {"backup", [](auto& d) { d.Write("boundaries/x.yaml.bak", "x"); },
       "x.yaml.bak is not a .yaml resource file (remove it or rename it to *.yaml)", &ErrUnsupportedLayout},
      {"hidden", [](auto& d) { d.Write("boundaries/.DS_Store", "x"); },
       ".DS_Store is not a .yaml resource file (remove it or rename it to *.yaml)", &ErrUnsupportedLayout},
      {"gitkeep in capitals", [](auto& d) { d.Write("boundaries/.GITKEEP", ""); },
       ".GITKEEP is not a .yaml resource file (remove it or rename it to *.yaml)", &ErrUnsupportedLayout},
      {"upper-case extension", [](auto& d) { d.Write("boundaries/a.YAML", kBoundaryYAML); },
       "a.YAML has an unsupported extension (use lowercase .yaml)", &ErrUnsupportedLayout},
      {"yml", [](auto& d) { d.Write("boundaries/b.yml", kBoundaryYAML); },
       "b.yml has an unsupported extension (use lowercase .yaml)", &ErrUnsupportedLayout},
      {"nested directory",
       [](auto& d) { std::filesystem::create_directories(d.path() + "/boundaries/archive.yaml"); },
       "archive.yaml is a nested directory (resources must be flat .yaml files)", &ErrUnsupportedLayout},
      {"symbolic link",
       [](auto& d) {
         // The link target is a valid boundary outside boundaries/, so the link itself is the only
         // reason for refusal.
         d.Write("elsewhere.yaml", kBoundaryYAML);
         std::filesystem::create_symlink(d.path() + "/elsewhere.yaml", d.path() + "/boundaries/link.yaml");
       },
       "link.yaml is a symlink", &ErrUnsafeManagedPath},
      {"pipe", [](auto& d) { ASSERT_EQ(::mkfifo((d.path() + "/boundaries/p.yaml").c_str(), 0600), 0); },
       "p.yaml is not a regular file", &ErrUnsafeManagedPath},
      {"first of two in name order",
       [](auto& d) {
         // b.txt is written first, yet a.txt is reported, so entries are checked in name order
         // rather than creation order.
         d.Write("boundaries/b.txt", "");
         d.Write("boundaries/a.txt", "");
       },
       "a.txt is not a .yaml resource file (remove it or rename it to *.yaml)", &ErrUnsupportedLayout},
      {"listing before content",
       [](auto& d) {
         // a.yaml would fail to parse, yet z.txt is reported, so the whole listing is checked
         // before any file's content is read.
         d.Write("boundaries/a.yaml", "id: [broken\n");
         d.Write("boundaries/z.txt", "");
       },
       "z.txt is not a .yaml resource file (remove it or rename it to *.yaml)", &ErrUnsupportedLayout},
  };
  // Each case gets its own tree, so exactly one stray entry is present at a time.
  for (const auto& c : cases) {
    testing::TempDir dir;
    MakeTree(dir);
    c.make(dir);
    auto set = New(dir.path()).Load(Background());
    ASSERT_FALSE(set) << c.name;
    // The prefix is chosen from the kind of error actually returned; the check on the next lines
    // then confirms that kind matches the case.
    const std::string prefix = errors::Is(set.error(), ErrUnsafeManagedPath) ? "store: unsafe managed path: "
                                                                             : "store: unsupported resource layout: ";
    EXPECT_EQ(set.error().Text(), prefix + dir.path() + "/boundaries/" + c.want) << c.name;
    EXPECT_TRUE(errors::Is(set.error(), *c.sentinel)) << c.name;
  }
}

// With the relative root ".", the message shows "boundaries/README.md" with no leading "./", so
// the path is joined as given.
TEST(LoadTree, LayoutMessagesNameThePathFromTheRootAsGiven) {
  testing::TempDir dir;
  MakeTree(dir);
  dir.Write("boundaries/README.md", "x");
  ScopedChdir cd(dir.path());
  EXPECT_EQ(loadError("."),
            "store: unsupported resource layout: boundaries/README.md is not a .yaml resource file (remove it or "
            "rename it to *.yaml)");
}

// The lowercase .gitkeep is accepted, unlike the .GITKEEP case above. Categories holding nothing
// else load as empty maps rather than failing.
TEST(LoadTree, EmptyCategoriesLoadAsNoResources) {
  testing::TempDir dir;
  MakeTree(dir);
  dir.Write("taints/.gitkeep", "");
  auto set = New(dir.path()).Load(Background());
  ASSERT_TRUE(set) << set.error().Text();
  EXPECT_TRUE(set->Boundaries.empty());
  EXPECT_TRUE(set->Taints.empty());
  EXPECT_TRUE(set->Variables.empty());
}

TEST(LoadContent, ResourcesReadWithYAMLConversions) {
  testing::TempDir dir;
  MakeTree(dir);
  // A leading "---" opening a single document is allowed. The tags 1 and yes become the texts "1"
  // and "true".
  dir.Write("boundaries/x.yaml", std::string("---\n") + kBoundaryYAML + "tags: [1, yes]\n");
  // The number id 42 becomes the key "42", and 1.50 becomes "1.5", so numbers are rendered from
  // their value, not copied as written.
  dir.Write("boundaries/n.yaml", "id: 42\nenabled: false\nvorlinRules: []\nname: 1.50\n");
  // "on" reads as true, and the block scalar keeps its trailing newline in Definition.
  dir.Write("taints/pii.yaml", "id: pii\nenabled: on\ndefinition: |\n  taint when { true };\n");
  dir.Write("variables/limit.yaml", "name: limit\nkind: param\ndata:\n  type: number\n  value: 1.50\n");
  // Each list item is stored as text. yes becomes "true" and 0x10 becomes "16". The mapping
  // becomes compact JSON that keeps key order b then a, with ~ as null. A quoted string keeps its
  // quotes.
  dir.Write("variables/flags.yaml",
            "name: flags\nkind: list\ndata:\n  elementType: \"\"\n  items: [yes, 0x10, {b: 1, a: [~]}, \"s\"]\n");
  // An empty items list loads as a present, empty vector, which is distinct from the absent case
  // that fails below.
  dir.Write("variables/empty.yaml", "name: empty\nkind: list\ndata:\n  elementType: string\n  items: []\n");
  auto set = New(dir.path()).Load(Background());
  ASSERT_TRUE(set) << set.error().Text();

  ASSERT_EQ(set->Boundaries.size(), 2u);
  const auto& b = set->Boundaries.at("no-exfil");
  EXPECT_EQ(b.Name, "No data exfiltration");
  EXPECT_TRUE(b.Enabled);
  EXPECT_EQ(b.Tags, (std::vector<std::string>{"1", "true"}));
  ASSERT_EQ(b.Rules.size(), 1u);
  EXPECT_EQ(b.Rules[0].Code, "permit;");
  const auto& n = set->Boundaries.at("42");  // a number where text is expected becomes its text
  EXPECT_EQ(n.Name, "1.5");
  EXPECT_FALSE(n.Enabled);
  EXPECT_TRUE(n.Rules.empty());

  EXPECT_EQ(set->Taints.at("pii").Definition, "taint when { true };\n");
  EXPECT_TRUE(set->Taints.at("pii").Enabled);
  EXPECT_EQ(set->Variables.at("limit").Data.Value, std::optional<std::string>("1.5"));
  EXPECT_EQ(set->Variables.at("flags").Data.Items,
            (std::optional<std::vector<std::string>>({"true", "16", R"({"b":1,"a":[null]})", R"("s")"})));
  EXPECT_EQ(set->Variables.at("empty").Data.Items, (std::optional<std::vector<std::string>>(std::vector<std::string>{})));
}

TEST(LoadContent, InvalidFilesFailWithTheirDisplayPath) {
  struct Case {
    std::string file;  // under the root
    std::string content;
    std::string want;  // after "store: invalid resource content: "
  };
  // These cases show that an empty file and null values count as missing, that missing fields are
  // listed together, and that duplicate keys and multiple documents are refused. They also show
  // that kind is case-sensitive and that variables are identified by name.
  const Case cases[] = {
      {"boundaries/x.yaml", "id: x\nname: n\n", "boundaries/x.yaml: missing required field(s): enabled, vorlinRules"},
      {"boundaries/x.yaml", "", "boundaries/x.yaml: missing required field(s): enabled, vorlinRules"},
      {"boundaries/x.yaml", "id: x\nenabled:\nvorlinRules: ~\n",
       "boundaries/x.yaml: missing required field(s): enabled, vorlinRules"},
      {"boundaries/x.yaml", "id: x\nenabled: true\n", "boundaries/x.yaml: missing required field(s): vorlinRules"},
      {"boundaries/x.yaml", "id: a\nenabled: true\nid: b\nvorlinRules: []\n",
       "boundaries/x.yaml: yaml: line 3: mapping key \"id\" already defined at line 1"},
      {"boundaries/x.yaml", std::string(kBoundaryYAML) + "---\n" + kBoundaryYAML,
       "boundaries/x.yaml: multiple YAML documents in one file — only the first would be applied; split them into "
       "one file per resource"},
      {"boundaries/x.yaml", "enabled: true\nvorlinRules: []\nname: no id\n",
       "boundaries/x.yaml: no id/name — every resource needs one"},
      {"taints/t.yaml", "id: t\nname: n\n", "taints/t.yaml: missing required field(s): enabled"},
      {"variables/v.yaml", "name: v\nkind: list\n", "variables/v.yaml: missing required field(s): data"},
      {"variables/v.yaml", "name: v\nkind: list\ndata:\n  elementType: string\n",
       "variables/v.yaml: missing required field(s): data.items"},
      {"variables/v.yaml", "name: v\nkind: list\ndata: {}\n",
       "variables/v.yaml: missing required field(s): data.elementType, data.items"},
      {"variables/v.yaml", "name: v\nkind: param\ndata:\n  type: number\n  value: null\n",
       "variables/v.yaml: missing required field(s): data.value"},
      {"variables/v.yaml", "name: v\nkind: List\ndata:\n  type: number\n  value: 1\n",
       "variables/v.yaml: unsupported variable kind \"List\" (want \"list\" or \"param\")"},
      {"variables/v.yaml", "kind: param\ndata:\n  type: number\n  value: 1\n",
       "variables/v.yaml: no id/name — every resource needs one"},
  };
  // Each case writes a single file into a fresh tree, so the expected error can only come from
  // that file.
  for (const auto& c : cases) {
    testing::TempDir dir;
    MakeTree(dir);
    dir.Write(c.file, c.content);
    auto set = New(dir.path()).Load(Background());
    ASSERT_FALSE(set) << c.content;
    EXPECT_EQ(set.error().Text(), "store: invalid resource content: " + c.want) << c.content;
    EXPECT_TRUE(errors::Is(set.error(), ErrInvalidContent)) << c.content;
  }
}

TEST(LoadContent, UnknownKeysAndWrongShapesAreRefusedNotDropped) {
  // The cases are a misspelt key, an extra top-level key, a quoted "yes" where a boolean is
  // needed, an unknown key inside a rule, a list as id and a list as the whole document. Only the
  // prefix is compared because the detail wording differs per case.
  const std::string cases[] = {
      std::string(kBoundaryYAML) + "enfrocement: PREVENT\n",
      std::string(kBoundaryYAML) + "enabled2: true\n",
      "enabled: \"yes\"\nid: x\nvorlinRules: []\n",
      "enabled: true\nid: x\nvorlinRules:\n- code: a\n  extra: b\n",
      "enabled: true\nid: [x]\nvorlinRules: []\n",
      "- just\n- a list\n",
  };
  for (const auto& content : cases) {
    testing::TempDir dir;
    MakeTree(dir);
    dir.Write("boundaries/x.yaml", content);
    auto set = New(dir.path()).Load(Background());
    ASSERT_FALSE(set) << content;
    EXPECT_TRUE(errors::Is(set.error(), ErrInvalidContent)) << content;
    // rfind with position 0 tests for a prefix; it returns 0 only if the text starts with the
    // string.
    EXPECT_EQ(set.error().Text().rfind("store: invalid resource content: boundaries/x.yaml: ", 0), 0u)
        << set.error().Text();
  }
}

// Files are read in name order, so the second file, b.yaml, is blamed, and the first one holding
// the identity is named.
TEST(LoadContent, DuplicateIdentitiesAcrossFiles) {
  testing::TempDir dir;
  MakeTree(dir);
  dir.Write("boundaries/a.yaml", kBoundaryYAML);
  dir.Write("boundaries/b.yaml", kBoundaryYAML);
  EXPECT_EQ(loadError(dir.path()),
            "store: invalid resource content: boundaries/b.yaml: duplicate \"no-exfil\", already defined in "
            "boundaries/a.yaml");

  // Identities differing in letter case are different resources; the same
  // id in another category is no duplicate.
  dir.Write("boundaries/b.yaml",
            "enabled: true\nenforcement: PREVENT\nid: No-Exfil\nname: n\nseverity: HIGH\nvorlinRules: []\n");
  // The same id under taints/ loads beside the boundary, and "No-Exfil" counts as distinct, giving
  // two boundaries.
  dir.Write("taints/no-exfil.yaml", "id: no-exfil\nenabled: true\n");
  auto set = New(dir.path()).Load(Background());
  ASSERT_TRUE(set) << set.error().Text();
  EXPECT_EQ(set->Boundaries.size(), 2u);
}

TEST(LoadContent, ReservedTaintsAreReportedLastAndFirstByID) {
  testing::TempDir dir;
  MakeTree(dir);
  // Both ids are reserved although their prefixes differ in case, so the SYSTEM. check ignores
  // letter case.
  dir.Write("taints/a.yaml", "id: system.pii\nenabled: true\n");
  // "SYSTEM.Alpha" sorts before "system.pii" because uppercase bytes precede lowercase ones. It is
  // reported although its file, b.yaml, comes after a.yaml.
  dir.Write("taints/b.yaml", "id: SYSTEM.Alpha\nenabled: true\n");
  dir.Write("variables/v.yaml", "name: v\n");
  // Every other file must be valid before a reserved taint is reported.
  EXPECT_EQ(loadError(dir.path()), "store: invalid resource content: variables/v.yaml: missing required field(s): data");
  std::filesystem::remove(dir.path() + "/variables/v.yaml");
  EXPECT_EQ(loadError(dir.path()),
            "store: invalid resource content: taints/b.yaml: taint \"SYSTEM.Alpha\" is in the reserved SYSTEM. "
            "namespace (server-managed and read-only); remove this file");
}

// The hook runs when the loader asks to read the listed file. It swaps that file for a link to a
// file outside the categories, then returns an empty status so the real read goes ahead.
TEST(LoadContent, ALinkPlantedAfterTheListingIsNotFollowed) {
  testing::TempDir dir;
  MakeTree(dir);
  const std::string root = dir.path();
  const std::string file = root + "/boundaries/no-exfil.yaml";
  dir.Write("boundaries/no-exfil.yaml", kBoundaryYAML);
  dir.Write("secret", "id: stolen\n");
  testing::FaultyFileSystem racing(fs::OS(), [&](testing::FaultyFileSystem::Op op, const std::string& path) -> Status {
    if (op == testing::FaultyFileSystem::Op::ReadFile && path == file) {
      std::filesystem::remove(file);
      std::filesystem::create_symlink(root + "/secret", file);
    }
    return {};
  });
  // The open refuses the link with the ELOOP text instead of reading the secret. Read failures
  // carry "read <display path>" rather than the invalid-content prefix.
  EXPECT_EQ(loadError(root, racing),
            "read boundaries/no-exfil.yaml: open " + file + ": too many levels of symbolic links");
}

TEST(LoadContent, UnreadableFileNamesItsDisplayPath) {
  testing::TempDir dir;
  MakeTree(dir);
  // Write returns the full path, which appears in the expected open error, and mode 0000 makes the
  // file unreadable.
  const std::string file = dir.Write("boundaries/no-exfil.yaml", kBoundaryYAML, 0000);
  auto got = testing::AsUnprivilegedUser({dir.path()}, [&] { return loadError(dir.path()); });
  // A privileged user ignores file modes, so the test runs the load as an unprivileged user and is
  // skipped when that cannot be arranged.
  if (!got) GTEST_SKIP() << got.error();
  EXPECT_EQ(*got, "read boundaries/no-exfil.yaml: open " + file + ": permission denied");
}

TEST(LoadContent, CraftedFilesFailWithAClearError) {
  testing::TempDir dir;
  MakeTree(dir);
  dir.Write("boundaries/deep.yaml", "id: " + std::string(50000, '[') + "\n");
  EXPECT_EQ(loadError(dir.path()),
            "store: invalid resource content: boundaries/deep.yaml: yaml: line 1: exceeded max depth of 200");
  std::filesystem::remove(dir.path() + "/boundaries/deep.yaml");

  // Each of the letters b through k is a list of ten aliases to the previous letter, so b stands
  // for 100 scalars and k for 10^11. The parser must refuse this instead of expanding it.
  std::string bomb = "a: &a [x,x,x,x,x,x,x,x,x,x]\n";
  for (char c = 'b'; c <= 'k'; ++c) {
    bomb.push_back(c);
    bomb.append(": &");
    bomb.push_back(c);
    bomb.append(" [");
    for (int i = 0; i < 10; ++i) {
      if (i) bomb.push_back(',');
      bomb.push_back('*');
      bomb.push_back(static_cast<char>(c - 1));
    }
    bomb.append("]\n");
  }
  dir.Write("boundaries/bomb.yaml", bomb);
  const std::string e = loadError(dir.path());
  EXPECT_EQ(e.rfind("store: invalid resource content: boundaries/bomb.yaml: yaml: line ", 0), 0u) << e;
  // The reported line varies, so only the prefix and the aliasing phrase are checked.
  EXPECT_NE(e.find("document contains excessive aliasing"), std::string::npos) << e;
}

TEST(LoadContent, AFileOverTheTextCapIsRefusedFromItsSize) {
  testing::TempDir dir;
  MakeTree(dir);
  // Sparse: the size is there without the bytes, which must not be read.
  std::filesystem::resize_file(dir.Write("boundaries/big.yaml", kBoundaryYAML), (std::uintmax_t{64} << 20) + 1);
  EXPECT_EQ(loadError(dir.path()), "store: invalid resource content: boundaries/big.yaml: yaml: document is too large "
                                   "(more than 67108864 bytes of text)");
}

// No tree is made, so a cancelled context is detected before the category check would fail. The
// error still matches the context's ErrCanceled.
TEST(LoadTree, CancelledBeforeReading) {
  testing::TempDir dir;
  auto ctx = Background().WithCancel();
  ctx.Cancel();
  auto set = New(dir.path()).Load(ctx);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Text(), "read " + dir.path() + ": context canceled");
  EXPECT_TRUE(errors::Is(set.error(), platform::context::ErrCanceled));
}

// The hashes taken while reading belong to the category they were read in:
// a taint and a variable (and a boundary) sharing one key each keep their
// own, so the manifest is the one hashing the loaded set gives.
TEST(LoadContent, HashesTakenWhileReadingStayWithTheirOwnCategory) {
  testing::TempDir dir;
  const std::string root = dir.path();
  // "shared" is a key in all three categories and "pii" in two, so a hash filed under the wrong
  // category would collide on the same key.
  const auto set = SetOf({MakeBoundary("shared")}, {MakeTaint("shared"), MakeTaint("pii")},
                         {MakeParam("shared", "1"), MakeParam("pii", "2")});
  ASSERT_TRUE(New(root).Save(Background(), set));
  auto loaded = New(root).Load(Background());
  ASSERT_TRUE(loaded) << loaded.error().Text();
  // The manifest computed from the plainly loaded set is the reference that LoadHashed must
  // reproduce.
  auto want = loaded->Manifest();
  ASSERT_TRUE(want) << want.error().Text();
  // The three resources named alike differ, so a hash taken for the wrong one shows.
  std::set<std::string> hashes;
  for (const auto& e : want->Entries) if (e.Key == "shared") hashes.insert(e.Hash);
  ASSERT_EQ(hashes.size(), 3u);
  // Runs with one worker and with four, so concurrent reading must not move a hash into another
  // category's entries.
  for (std::size_t workers : {1u, 4u}) {
    // LoadHashed returns the set together with a separately fallible Hashes result, and both are
    // checked against the plain load.
    auto hashed = New(root).WithLoadWorkers(workers).LoadHashed(Background());
    ASSERT_TRUE(hashed) << hashed.error().Text();
    EXPECT_EQ(hashed->Set, *loaded);
    ASSERT_TRUE(hashed->Hashes) << hashed->Hashes.error().Text();
    EXPECT_EQ(*hashed->Hashes, *want) << workers << " threads";
  }
}

}  // namespace
}  // namespace ostrel::store
