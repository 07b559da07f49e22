// The skill installer on a real temporary directory: fresh install, refresh,
// local edits, pruning, the marker, unsafe bundle paths and links, the
// .gitignore entry, and failures of single file operations.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/platform/crypto/sha256.h"
#include "internal/skill/skill.h"
#include "testing/faulty_fs.h"
#include "testing/support.h"
#include "testing/unprivileged.h"

namespace ostrel::skill {
namespace {

namespace fs = platform::fs;
namespace stdfs = std::filesystem;
using Files = std::map<std::string, std::string>;
using Strings = std::vector<std::string>;
using testing::ScopedUmask;

// Skill directory relative to the working directory; every path assertion and the expected
// .gitignore entry are built from it.
const std::string kDir = ".claude/skills/boundaries-authoring";
const errors::Error errFetch = errors::New("bff: service unavailable");

// Stands in for the skill source. Each call to Bundle is counted and returns either the configured
// failure or the configured bundle, so a test can change the files between installs.
class FakeSource : public Source {
 public:
  Result<skill::Bundle> Bundle(const Context&) override {
    ++calls;
    // A set failure takes precedence, so the install sees a fetch error and never a bundle.
    if (failure) return errors::Fail(failure);
    return bundle;
  }
  // The first two values come back as Origin and Version in the result and in the marker. SetUp
  // fills the files.
  skill::Bundle bundle{"api", "7", {}};
  errors::Error failure;
  int calls = 0;
};

// The umask can only be read by setting it, so it is set to 0 and the old value put back at once.
mode_t umaskNow() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// Bits of the entry itself; -1 when it does not exist.
int modeOf(const std::string& path) {
  struct stat st;
  // lstat rather than stat, so a symlink reports its own bits and a dangling link still counts as
  // present.
  if (::lstat(path.c_str(), &st) != 0) return -1;
  // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits, so
  // results compare directly with literals such as 0600.
  return static_cast<int>(st.st_mode & 07777);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Builds the same "sha256:" plus hex text that the marker records, so expected marker contents can
// be written out in full.
std::string digest(const std::string& s) { return "sha256:" + platform::crypto::Sha256Hex(s); }

std::string upper(std::string s) {
  // toupper needs an unsigned char value; a negative char would be undefined behaviour.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Every staging file left anywhere below root.
Strings leftovers(const std::string& root) {
  Strings out;
  for (auto& e : stdfs::recursive_directory_iterator(root)) {
    // rfind with position 0 is a starts-with test. Any name beginning "tmp-" counts as a staging
    // file.
    if (e.path().filename().string().rfind("tmp-", 0) == 0) out.push_back(e.path().string());
  }
  return out;
}

class Install : public ::testing::Test {
 protected:
  // A .git directory makes repo the repository root, so the .gitignore entry lands at
  // repo/.gitignore unless a test removes it.
  void SetUp() override {
    repo = tmp.path() + "/repo";
    stdfs::create_directories(repo + "/.git");
    source.bundle.Files = {{"SKILL.md", "abc"}, {"references/a.md", "alpha\n"}};
  }
  // Runs after every test, including failing ones, so no install path may leave a staged temporary
  // file behind.
  void TearDown() override { EXPECT_EQ(leftovers(tmp.path()), Strings{}); }

  // Goes through the plain overload with the real file system. Tests that inject faults call
  // skill::Install directly with a FaultyFileSystem.
  Result<InstallResult> run(bool force = false) { return skill::Install(Context(), repo, source, force); }
  std::string skillFile(const std::string& rel) const { return repo + "/" + kDir + "/" + rel; }
  std::string read(const std::string& path) const {
    auto d = fs::ReadFile(path);
    // A missing or unreadable file reads as "<missing>", so an equality check fails with a
    // readable message instead of crashing.
    return d ? *d : std::string("<missing>");
  }
  void write(const std::string& path, const std::string& content) {
    // Parent directories are created first so a test can place a file deep in a tree the install
    // has not made yet.
    stdfs::create_directories(stdfs::path(path).parent_path());
    // A failed ASSERT returns only from this helper; the test body carries on.
    ASSERT_TRUE(fs::WriteFile(path, content, 0600).has_value());
  }

  testing::TempDir tmp;
  std::string repo;
  FakeSource source;
};

TEST_F(Install, FirstInstallWritesFilesMarkerAndIgnoreEntry) {
  auto r = run();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Path, repo + "/" + kDir);
  EXPECT_EQ(r->Origin, "api");
  EXPECT_EQ(r->Version, "7");
  // Written lists the bundle's relative paths in sorted order, and the marker is not among them.
  EXPECT_EQ(r->Written, (Strings{"SKILL.md", "references/a.md"}));
  EXPECT_EQ(r->Overwritten, Strings{});
  EXPECT_EQ(r->Removed, Strings{});
  EXPECT_EQ(r->IgnoreFile, repo + "/.gitignore");
  EXPECT_EQ(r->IgnoreEntry, ".claude/skills/boundaries-authoring/");
  EXPECT_FALSE(r->IgnoreErr);

  EXPECT_EQ(read(skillFile("SKILL.md")), "abc");
  EXPECT_EQ(read(skillFile("references/a.md")), "alpha\n");
  // The SKILL.md digest is the literal that the Sum test pins for "abc". The marker is
  // pretty-printed with two-space indentation and ends with a line feed, and the byte-exact
  // comparison fixes that format.
  EXPECT_EQ(read(skillFile(".ostrelctl-skill.json")),
            "{\n"
            "  \"skill\": \"boundaries-authoring\",\n"
            "  \"origin\": \"api\",\n"
            "  \"version\": \"7\",\n"
            "  \"files\": {\n"
            "    \"SKILL.md\": \"sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\",\n"
            "    \"references/a.md\": \"" + digest("alpha\n") + "\"\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(read(repo + "/.gitignore"), ".claude/skills/boundaries-authoring/\n");

  for (const char* f : {"SKILL.md", "references/a.md", ".ostrelctl-skill.json"}) {
    // Skill files and the marker are created 0600 whatever the umask.
    EXPECT_EQ(modeOf(skillFile(f)), 0600) << f;
  }
  // A new .gitignore gets 0644.
  EXPECT_EQ(modeOf(repo + "/.gitignore"), 0644);
  // Directories are requested as 0750 and the umask applies. Umask 022 gives 0750 & ~022 = 0750;
  // umask 077 gives 0700.
  const int dirMode = static_cast<int>(0750 & ~umaskNow());
  for (const std::string& d : Strings{".claude", ".claude/skills", kDir, kDir + "/references"}) {
    EXPECT_EQ(modeOf(repo + "/" + d), dirMode) << d;
  }
}

TEST_F(Install, ReinstallOfTheSameBundleRewritesAndLeavesGitignoreAlone) {
  ASSERT_TRUE(run().has_value());
  // Kept so the second run can be shown to produce a byte-identical marker for an identical
  // bundle.
  const std::string marker = read(skillFile(".ostrelctl-skill.json"));
  auto r = run();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // Unchanged files are still rewritten and listed in Written; they are not skipped.
  EXPECT_EQ(r->Written, (Strings{"SKILL.md", "references/a.md"}));
  EXPECT_EQ(r->Overwritten, Strings{});
  EXPECT_EQ(r->Removed, Strings{});
  // Empty IgnoreFile and IgnoreEntry mean the entry was already present and nothing was appended.
  EXPECT_EQ(r->IgnoreFile, "");
  EXPECT_EQ(r->IgnoreEntry, "");
  EXPECT_FALSE(r->IgnoreErr);
  EXPECT_EQ(read(repo + "/.gitignore"), ".claude/skills/boundaries-authoring/\n");
  EXPECT_EQ(read(skillFile(".ostrelctl-skill.json")), marker);
}

TEST_F(Install, RelativeWorkingDirectoryGivesARelativePath) {
  // Changes the process working directory for the test's scope and restores it in the destructor,
  // even when an ASSERT returns early.
  struct Cwd {
    std::string old = stdfs::current_path().string();
    explicit Cwd(const std::string& to) { stdfs::current_path(to); }
    ~Cwd() { stdfs::current_path(old); }
  } cwd(repo);
  auto r = skill::Install(Context(), ".", source, false);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // Path follows the form of the working directory given. IgnoreFile is absolute even here.
  EXPECT_EQ(r->Path, kDir);
  EXPECT_EQ(r->IgnoreFile, repo + "/.gitignore");
  EXPECT_EQ(read(skillFile("SKILL.md")), "abc");
}

TEST_F(Install, FileThatDiffersBeforeTheFirstInstallIsALocalEdit) {
  // A file exists where the bundle writes but no marker does. Content differing from the new
  // content is enough to count as an edit.
  write(skillFile("SKILL.md"), "mine");
  auto r = run();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), ErrEditedLocally));
  EXPECT_EQ(r.error().Text(), "skill: file was edited locally: SKILL.md; pass --force to overwrite");
  // Nothing was written.
  EXPECT_EQ(read(skillFile("SKILL.md")), "mine");
  // Refusal happens before any write: no directory, no marker and no .gitignore appear.
  EXPECT_FALSE(exists(skillFile("references")));
  EXPECT_FALSE(exists(skillFile(".ostrelctl-skill.json")));
  EXPECT_FALSE(exists(repo + "/.gitignore"));

  // With force the edited file is replaced and reported in Overwritten.
  r = run(true);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Overwritten, Strings{"SKILL.md"});
  EXPECT_EQ(read(skillFile("SKILL.md")), "abc");
}

TEST_F(Install, EditedFilesAreNamedInOrderAndReplacedOnlyWithForce) {
  source.bundle.Files = {{"b.md", "b1"}, {"a.md", "a1"}, {"c.md", "c1"}};
  ASSERT_TRUE(run().has_value());
  // After the first install the marker records b1 and a1. These edits match neither that digest
  // nor the new content.
  write(skillFile("b.md"), "edited b");
  write(skillFile("a.md"), "edited a");
  source.bundle.Files = {{"b.md", "b2"}, {"a.md", "a2"}, {"c.md", "c2"}};

  auto r = run();
  ASSERT_FALSE(r.has_value());
  // Every edited file is named, a.md before b.md though b.md was edited first. c.md is not named
  // because its disk content still matches the marker.
  EXPECT_EQ(r.error().Text(), "skill: file was edited locally: a.md, b.md; pass --force to overwrite");
  // The refusal covers the whole bundle, so the unedited c.md keeps its old content too.
  EXPECT_EQ(read(skillFile("c.md")), "c1");

  r = run(true);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Overwritten, (Strings{"a.md", "b.md"}));
  // With force, Written still lists every file, and Overwritten is the subset that had local
  // edits.
  EXPECT_EQ(r->Written, (Strings{"a.md", "b.md", "c.md"}));
  EXPECT_EQ(read(skillFile("a.md")), "a2");
  EXPECT_EQ(read(skillFile("c.md")), "c2");
}

TEST_F(Install, WhatCountsAsALocalEdit) {
  struct C {
    const char* name;
    std::string marker;  // "" for none
    std::string onDisk;
    bool edited;
  };
  const std::string newContent = "new";
  // A minimal marker without origin or version. Only the files map matters for deciding what is an
  // edit.
  auto markerFor = [](const std::string& d) {
    return R"({"skill":"boundaries-authoring","files":{"SKILL.md":")" + d + R"("}})";
  };
  // The cases show the rule: a file is an edit only if it differs from the new content and from
  // every digest the marker records. An absent marker, one that is not JSON, or one whose files
  // field is not an object records no digests. Digests match only as exact text, so an upper-case
  // copy fails to match.
  const C cases[] = {
      {"same as the new content, marker records another digest", markerFor(digest("old")), "new", false},
      {"same as the new content, no marker", "", "new", false},
      {"unchanged since the last install", markerFor(digest("old")), "old", false},
      {"differs from both", markerFor(digest("old")), "mine", true},
      {"differs, no marker", "", "old", true},
      {"differs, marker not valid JSON", "{not json", "old", true},
      {"differs, marker files of the wrong type", R"({"files":["SKILL.md"]})", "old", true},
      {"digest compared as exact text", markerFor(upper(digest("old"))), "old", true},
  };
  for (const auto& c : cases) {
    // Each case gets its own directory with its own .git, so no marker or file carries over
    // between cases.
    testing::TempDir t;
    const std::string dir = t.path();
    stdfs::create_directories(dir + "/.git");
    const std::string file = dir + "/" + kDir + "/SKILL.md";
    write(file, c.onDisk);
    if (!c.marker.empty()) write(dir + "/" + kDir + "/.ostrelctl-skill.json", c.marker);
    source.bundle.Files = {{"SKILL.md", newContent}};
    auto r = skill::Install(Context(), dir, source, false);
    // The install should fail exactly when the case is an edit.
    EXPECT_EQ(!r.has_value(), c.edited) << c.name << ": " << (r ? "" : r.error().Text());
    if (!r) {
      EXPECT_TRUE(errors::Is(r.error(), ErrEditedLocally)) << c.name;
      EXPECT_EQ(read(file), c.onDisk) << c.name;
    } else {
      // Content matching the new bundle or the old marker is replaced without being reported as an
      // overwrite.
      EXPECT_EQ(r->Overwritten, Strings{}) << c.name;
      EXPECT_EQ(read(file), newContent) << c.name;
    }
  }
}

TEST_F(Install, FilesTheBundleDroppedArePrunedUnlessEdited) {
  // edited.md is changed after this install, so its content no longer matches the marker's digest
  // for it.
  source.bundle.Files = {{"keep.md", "k"}, {"old.md", "o"}, {"sub/gone.md", "g"}, {"edited.md", "e"}};
  ASSERT_TRUE(run().has_value());
  write(skillFile("edited.md"), "user text");
  source.bundle.Files = {{"keep.md", "k2"}};

  auto r = run();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // Files in the old marker but not in the new bundle are removed when their content still matches
  // the recorded digest. edited.md does not match, so it is kept, and its survival does not fail
  // the install.
  EXPECT_EQ(r->Removed, (Strings{"old.md", "sub/gone.md"}));
  EXPECT_EQ(r->Overwritten, Strings{});
  EXPECT_FALSE(exists(skillFile("old.md")));
  EXPECT_FALSE(exists(skillFile("sub/gone.md")));
  // Pruning removes files only; the now-empty sub directory remains.
  EXPECT_TRUE(exists(skillFile("sub")));  // emptied directories stay
  EXPECT_EQ(read(skillFile("edited.md")), "user text");
  // The marker describes the new bundle only.
  EXPECT_EQ(read(skillFile(".ostrelctl-skill.json")),
            "{\n  \"skill\": \"boundaries-authoring\",\n  \"origin\": \"api\",\n  \"version\": \"7\",\n"
            "  \"files\": {\n    \"keep.md\": \"" + digest("k2") + "\"\n  }\n}\n");
}

TEST_F(Install, UnsafeMarkerPathsAreNeverPruned) {
  // Each marker entry below names a real file whose content matches the recorded digest. Only the
  // safety of the path can stop its removal.
  const std::string outside = repo + "/outside.md";
  write(outside, "precious");
  write(skillFile(".ostrelctl-skill.json"),
        R"({"files":{"../../../outside.md":")" + digest("precious") + R"(","/)" + outside.substr(1) + R"(":")" +
            digest("precious") + R"(","viaLink/x.md":")" + digest("precious") + R"("}})");
  // viaLink/x.md reaches repo/x.md through a symlink inside the skill directory.
  stdfs::create_directory_symlink(repo, skillFile("viaLink"));
  write(repo + "/x.md", "precious");
  auto r = run();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Removed, Strings{});
  EXPECT_EQ(read(outside), "precious");
  EXPECT_EQ(read(repo + "/x.md"), "precious");
}

TEST_F(Install, MarkerPathsAreJudgedByTheFileTheyName) {
  // "./SKILL.md" in the old marker is the SKILL.md the bundle writes again:
  // it must not be pruned. An entry naming a directory is passed over.
  write(skillFile(".ostrelctl-skill.json"),
        R"({"files":{"./SKILL.md":")" + digest("abc") + R"(","references":")" + digest("x") + R"("}})");
  auto r = run();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Removed, Strings{});
  EXPECT_EQ(read(skillFile("SKILL.md")), "abc");
  // And the next install still works.
  auto again = run();
  ASSERT_TRUE(again.has_value()) << again.error().Text();
}

TEST_F(Install, TwoSpellingsOfOneFileAreOneFile) {
  // Sorted, "a//b.md" comes before "a/b.md": the later one wins.
  source.bundle.Files = {{"a//b.md", "one"}, {"a/b.md", "two"}, {"./SKILL.md", "s"}};
  auto r = run();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // Written holds each normalised name once.
  EXPECT_EQ(r->Written, (Strings{"SKILL.md", "a/b.md"}));
  EXPECT_EQ(read(skillFile("a/b.md")), "two");
  EXPECT_EQ(read(skillFile(".ostrelctl-skill.json")),
            "{\n  \"skill\": \"boundaries-authoring\",\n  \"origin\": \"api\",\n  \"version\": \"7\",\n"
            "  \"files\": {\n    \"SKILL.md\": \"" + digest("s") + "\",\n    \"a/b.md\": \"" + digest("two") +
                "\"\n  }\n}\n");
  // A second run over the normalised marker must succeed without reporting an edit.
  r = run();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
}

TEST_F(Install, EveryDigestAnOlderMarkerRecordedForAFileCounts) {
  // An older install recorded two spellings of a/b.md and wrote one of them.
  for (const std::string onDisk : {"one", "two"}) {
    SCOPED_TRACE(onDisk);
    // Each pass starts from a clean skill directory, so the passes cannot affect each other.
    stdfs::remove_all(repo + "/.claude");
    write(skillFile("a/b.md"), onDisk);
    write(skillFile("SKILL.md"), "s");
    // The old marker holds two digests for a/b.md under two spellings. Either content on disk must
    // count as unedited.
    write(skillFile(".ostrelctl-skill.json"), R"({"files":{"a//b.md":")" + digest("one") + R"(","a/b.md":")" +
                                                  digest("two") + R"(","./SKILL.md":")" + digest("s") + R"("}})");
    source.bundle.Files = {{"a/b.md", "three"}, {"SKILL.md", "s2"}};
    auto r = run();
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->Overwritten, Strings{});
    // All the old spellings normalise to names the new bundle contains, so nothing is pruned.
    EXPECT_EQ(r->Removed, Strings{});
    EXPECT_EQ(read(skillFile("a/b.md")), "three");
    // The rewritten marker keeps only normalised names with their new digests.
    EXPECT_EQ(read(skillFile(".ostrelctl-skill.json")),
              "{\n  \"skill\": \"boundaries-authoring\",\n  \"origin\": \"api\",\n  \"version\": \"7\",\n"
              "  \"files\": {\n    \"SKILL.md\": \"" + digest("s2") + "\",\n    \"a/b.md\": \"" + digest("three") +
                  "\"\n  }\n}\n");
  }
}

TEST_F(Install, UnsafeBundlePathsAreRefusedBeforeAnythingIsWritten) {
  struct C {
    std::string path;
    std::string text;
  };
  const std::string base = "skill: unsafe bundle path: ";
  // The four refusal reasons are: not naming a file, escaping through "..", colliding with the
  // marker name (compared without regard to case, even through a leading "./" or trailing "/"),
  // and lying below another bundle file. "x/../.ostrelctl-skill.json" shows that the ".." check is
  // reported first. A NUL byte is shown as \x00 in the message.
  const C cases[] = {
      {"", base + "\"\" must name a file in the skill directory"},
      {".", base + "\".\" must name a file in the skill directory"},
      {"/etc/x", base + "\"/etc/x\" must name a file in the skill directory"},
      {std::string("a\0b", 3), base + "\"a\\x00b\" must name a file in the skill directory"},
      {"../x", base + "\"../x\" escapes the skill directory"},
      {"a/../b", base + "\"a/../b\" escapes the skill directory"},
      {"a/..", base + "\"a/..\" escapes the skill directory"},
      {"./", base + "\"./\" must name a file in the skill directory"},
      {".ostrelctl-skill.json", base + "\".ostrelctl-skill.json\" is reserved for the install marker"},
      {"./.ostrelctl-skill.json/", base + "\"./.ostrelctl-skill.json/\" is reserved for the install marker"},
      {".ostrelctl-skill.json/x.md", base + "\".ostrelctl-skill.json/x.md\" is reserved for the install marker"},
      {".Ostrelctl-Skill.Json", base + "\".Ostrelctl-Skill.Json\" is reserved for the install marker"},
      {"x/../.ostrelctl-skill.json", base + "\"x/../.ostrelctl-skill.json\" escapes the skill directory"},
      {"SKILL.md/notes.md", base + "\"SKILL.md/notes.md\" lies below \"SKILL.md\", a file of the bundle"},
      {".//SKILL.md//x/y.md", base + "\".//SKILL.md//x/y.md\" lies below \"SKILL.md\", a file of the bundle"},
  };
  for (const auto& c : cases) {
    // The valid SKILL.md is listed with each bad path. One bad entry rejects the whole bundle, and
    // SKILL.md is the file the "lies below" cases need.
    source.bundle.Files = {{"SKILL.md", "abc"}, {c.path, "x"}};
    auto r = run();
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_TRUE(errors::Is(r.error(), ErrUnsafeBundlePath)) << c.text;
    EXPECT_EQ(r.error().Text(), c.text);
    // Validation comes before any write, so not even .claude is created.
    EXPECT_FALSE(exists(repo + "/.claude")) << c.text;
    EXPECT_FALSE(exists(repo + "/.gitignore")) << c.text;
  }
}

TEST_F(Install, SymbolicLinksOnTheWayAreRefused) {
  const std::string elsewhere = tmp.path() + "/elsewhere";
  stdfs::create_directories(elsewhere);
  struct C {
    const char* name;
    std::string link;  // relative to the working directory
  };
  // A link at any component from .claude down to a file's own path is refused.
  const C cases[] = {
      {"at .claude", ".claude"},
      {"at .claude/skills", ".claude/skills"},
      {"at the skill directory", kDir},
      {"at a file's own path", kDir + "/SKILL.md"},
      {"at a file's directory", kDir + "/references"},
  };
  for (const auto& c : cases) {
    stdfs::remove_all(repo + "/.claude");
    // Creates the link's parent so the link can be placed. For ".claude" that parent is repo
    // itself.
    stdfs::create_directories(stdfs::path(repo + "/" + c.link).parent_path());
    stdfs::create_symlink(elsewhere, repo + "/" + c.link);
    // force does not get past a link.
    auto r = run(true);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(errors::Is(r.error(), ErrUnsafeBundlePath)) << c.name;
    // The message names the absolute path of the offending link.
    EXPECT_EQ(r.error().Text(), "skill: unsafe bundle path: " + repo + "/" + c.link + " is a symlink") << c.name;
    // Nothing reached the link target.
    EXPECT_TRUE(stdfs::is_empty(elsewhere)) << c.name;
    EXPECT_FALSE(exists(repo + "/.gitignore")) << c.name;
  }
}

TEST_F(Install, LinkSwappedInAfterTheCheckIsNotFollowed) {
  const std::string elsewhere = tmp.path() + "/elsewhere";
  struct C {
    const char* name;
    std::string swapped;  // relative to the working directory
    std::string when;     // the directory being made ready when the swap happens
  };
  // "when" is the directory whose MkdirAll triggers the swap. The swapped path is then used after
  // the check for links has passed.
  const C cases[] = {
      {"a file's directory", kDir + "/references", skillFile("references")},
      {"an ancestor of the skill directory", ".claude", repo + "/" + kDir},
  };
  // Gives each moved directory a unique name, since tmp is shared by both cases.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(repo + "/.claude");
    stdfs::remove_all(elsewhere);
    stdfs::create_directories(elsewhere);
    // A first install makes the directories, so the swap has a real directory to move aside.
    ASSERT_TRUE(run().has_value());
    bool swapped = false;
    // The hook runs before each file operation. Once, at the chosen MkdirAll, it moves the real
    // directory away and puts a link to elsewhere in its place. It returns success, so the
    // operation itself still proceeds.
    testing::FaultyFileSystem files(fs::OS(), [&](testing::FaultyFileSystem::Op op, const std::string& p) -> errors::Status {
      if (!swapped && op == testing::FaultyFileSystem::Op::MkdirAll && p == c.when) {
        swapped = true;
        stdfs::rename(repo + "/" + c.swapped, tmp.path() + "/moved" + std::to_string(n++));
        stdfs::create_directory_symlink(elsewhere, repo + "/" + c.swapped);
      }
      return {};
    });
    auto r = skill::Install(Context(), repo, source, false, files);
    // Confirms the race was actually staged, so a pass cannot come from the hook never firing.
    ASSERT_TRUE(swapped);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(errors::Is(r.error(), ErrUnsafeBundlePath)) << r.error().Text();
    // The link is detected at the point of use rather than only by the earlier check.
    EXPECT_EQ(r.error().Text(), "skill: unsafe bundle path: " + repo + "/" + c.swapped + " is a symlink");
    EXPECT_TRUE(stdfs::is_empty(elsewhere));
  }
}

TEST_F(Install, LinkAtTheWorkingDirectoryIsNotExamined) {
  const std::string link = tmp.path() + "/work";
  // The working directory itself is a link to repo. Only components below it are examined for
  // links.
  stdfs::create_directory_symlink(repo, link);
  auto r = skill::Install(Context(), link, source, false);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(read(skillFile("SKILL.md")), "abc");
}

TEST_F(Install, FetchFailureIsReturnedUnchangedAndNothingIsWritten) {
  // %w wraps errFetch so that errors::Is could still find it.
  source.failure = errors::Errorf("read the account's boundaries-authoring skill: %w", errFetch);
  auto r = run();
  ASSERT_FALSE(r.has_value());
  // SameAs requires the source's error to come back unwrapped, not as a new error with the same
  // text.
  EXPECT_TRUE(r.error().SameAs(source.failure));
  EXPECT_FALSE(exists(repo + "/.claude"));
}

// ---- .gitignore ----

TEST_F(Install, IgnoreEntryAlreadyPresent) {
  // Forms counted as the existing entry: a leading "/", a trailing "/", surrounding spaces and
  // tabs, and a trailing carriage return.
  for (const std::string& line : Strings{"/.claude/skills/boundaries-authoring", ".claude/skills/boundaries-authoring/",
                                 "  .claude/skills/boundaries-authoring/ \t", "/.claude/skills/boundaries-authoring/",
                                 ".claude/skills/boundaries-authoring\r"}) {
    // The file ends without a line feed, and the byte-exact check later shows it is left
    // untouched.
    const std::string content = "node_modules\n" + line + "\nbuild/";
    write(repo + "/.gitignore", content);
    // The skill directory is removed each time, so every pass is a fresh install meeting the
    // existing entry.
    stdfs::remove_all(repo + "/.claude");
    auto r = run();
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->IgnoreFile, "") << line;
    EXPECT_EQ(r->IgnoreEntry, "") << line;
    EXPECT_EQ(read(repo + "/.gitignore"), content) << line;
  }
}

TEST_F(Install, IgnoreEntryAppended) {
  struct C {
    const char* name;
    std::string old;
    std::string want;
  };
  const std::string e = ".claude/skills/boundaries-authoring/\n";
  // An appended entry is always preceded by a line feed if the file lacks one. A parent directory
  // entry and a glob that would match do not count as the entry.
  const C cases[] = {
      {"last line without a line feed", "node_modules", "node_modules\n" + e},
      {"last line with a line feed", "node_modules\n", "node_modules\n" + e},
      {"empty file", "", e},
      {"a similar but different entry", ".claude/skills/\n", ".claude/skills/\n" + e},
      {"the escaped form differs from a glob", ".claude/skills/boundaries-*\n", ".claude/skills/boundaries-*\n" + e},
  };
  for (const auto& c : cases) {
    write(repo + "/.gitignore", c.old);
    // Unusual bits, so the test can show that appending keeps the file's existing mode.
    ASSERT_EQ(::chmod((repo + "/.gitignore").c_str(), 0640), 0);
    stdfs::remove_all(repo + "/.claude");
    auto r = run();
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->IgnoreFile, repo + "/.gitignore") << c.name;
    EXPECT_EQ(r->IgnoreEntry, ".claude/skills/boundaries-authoring/") << c.name;
    EXPECT_EQ(read(repo + "/.gitignore"), c.want) << c.name;
    EXPECT_EQ(modeOf(repo + "/.gitignore"), 0640) << c.name;  // the existing bits stay
  }
}

TEST_F(Install, IgnoreEntryGoesToTheRepositoryRoot) {
  struct C {
    const char* name;
    std::string sub;  // working directory below the repository root
    std::string entry;
  };
  // The entry is relative to the repository root. It is prefixed with the working directory's path
  // from there, and characters special to .gitignore are escaped. For example "p[1]#x" becomes
  // "p\[1\]\#x".
  const C cases[] = {
      {"one level down", "policies", "policies/.claude/skills/boundaries-authoring/"},
      {"two levels down", "a/b", "a/b/.claude/skills/boundaries-authoring/"},
      {"special characters escaped", "p[1]#x", "p\\[1\\]\\#x/.claude/skills/boundaries-authoring/"},
      {"all of them", "a\\b!c*d?e", "a\\\\b\\!c\\*d\\?e/.claude/skills/boundaries-authoring/"},
  };
  for (const auto& c : cases) {
    // Each case must append to an empty .gitignore, so any earlier one is removed.
    stdfs::remove(repo + "/.gitignore");
    const std::string work = repo + "/" + c.sub;
    stdfs::create_directories(work);
    auto r = skill::Install(Context(), work, source, false);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->IgnoreFile, repo + "/.gitignore") << c.name;
    EXPECT_EQ(r->IgnoreEntry, c.entry) << c.name;
    EXPECT_EQ(read(repo + "/.gitignore"), c.entry + "\n") << c.name;
    EXPECT_FALSE(exists(work + "/.gitignore")) << c.name;
    // A second run finds its own entry.
    r = skill::Install(Context(), work, source, false);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->IgnoreEntry, "") << c.name;
  }
}

TEST_F(Install, GitFileMarksTheRootAndNoGitMeansTheWorkingDirectory) {
  // A worktree or submodule has a .git file.
  stdfs::remove_all(repo + "/.git");
  // A .git that is a regular file still marks the repository root. Its content is not followed
  // here.
  write(repo + "/.git", "gitdir: ../elsewhere\n");
  stdfs::create_directories(repo + "/sub");
  auto r = skill::Install(Context(), repo + "/sub", source, false);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->IgnoreFile, repo + "/.gitignore");

  stdfs::remove(repo + "/.git");
  // The root search walks upward, so a repository above tmp would be found. The case is skipped
  // when one is.
  if (gitRoot(fs::OS(), tmp.path())) GTEST_SKIP() << "the temporary directory lies inside a Git repository";
  const std::string work = repo + "/other";
  stdfs::create_directories(work);
  r = skill::Install(Context(), work, source, false);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // With no repository, the .gitignore goes into the working directory and the entry has no
  // prefix.
  EXPECT_EQ(r->IgnoreFile, work + "/.gitignore");
  EXPECT_EQ(r->IgnoreEntry, ".claude/skills/boundaries-authoring/");
}

TEST_F(Install, GitignoreLinkIsReadThroughAndReplaced) {
  const std::string target = tmp.path() + "/shared-ignore";
  write(target, "dist/\n");
  ASSERT_EQ(::chmod(target.c_str(), 0604), 0);
  // .gitignore is a link to a file outside the repository.
  stdfs::create_symlink(target, repo + "/.gitignore");
  auto r = run();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // The appended file replaces the link rather than writing through it. The link's target keeps
  // its content, and the new file takes the target's bits, 0604.
  EXPECT_FALSE(stdfs::is_symlink(repo + "/.gitignore"));
  EXPECT_EQ(read(repo + "/.gitignore"), "dist/\n.claude/skills/boundaries-authoring/\n");
  EXPECT_EQ(modeOf(repo + "/.gitignore"), 0604);  // the bits of the file the link named
  EXPECT_EQ(read(target), "dist/\n");
}

// ---- single failing operations ----

testing::FaultyFileSystem::Hook failOn(testing::FaultyFileSystem::Op op, std::string pathPrefix, int err = EACCES) {
  // Fails a single kind of operation on any path starting with pathPrefix, with errno err. OpName
  // supplies the operation name used in the error text.
  return [op, pathPrefix, err](testing::FaultyFileSystem::Op o, const std::string& p) -> errors::Status {
    if (o == op && p.rfind(pathPrefix, 0) == 0) return errors::Fail(fs::PathError(testing::OpName(o), p, err));
    return {};
  };
}

TEST_F(Install, GitignoreFailureLeavesTheSkillInstalled) {
  // The .gitignore is staged in the repository root; the skill files are not.
  testing::FaultyFileSystem onlyRoot(fs::OS(), [&](testing::FaultyFileSystem::Op o, const std::string& p) -> errors::Status {
    if (o == testing::FaultyFileSystem::Op::CreateTemp && p == repo) return errors::Fail(fs::PathError("open", p + "/tmp-1", EACCES));
    return {};
  });
  auto r = skill::Install(Context(), repo, source, false, onlyRoot);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // A .gitignore failure does not fail the install. It is reported in IgnoreErr while the skill
  // and marker stay installed.
  ASSERT_TRUE(r->IgnoreErr);
  EXPECT_EQ(r->IgnoreErr.Text(),
            "skill: stage " + repo + "/.gitignore: open " + repo + "/tmp-1: permission denied");
  // Nothing was appended, so no entry is reported.
  EXPECT_EQ(r->IgnoreFile, "");
  EXPECT_EQ(r->IgnoreEntry, "");
  EXPECT_EQ(read(skillFile("SKILL.md")), "abc");
  EXPECT_TRUE(exists(skillFile(".ostrelctl-skill.json")));

  // An unreadable .gitignore is reported the same way.
  testing::FaultyFileSystem unreadable(fs::OS(), failOn(testing::FaultyFileSystem::Op::ReadFile, repo + "/.gitignore"));
  r = skill::Install(Context(), repo, source, false, unreadable);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_TRUE(r->IgnoreErr);
  // The step prefix here is "readfile", unlike the "stage" prefix of the staging failure.
  EXPECT_EQ(r->IgnoreErr.Text(), "skill: readfile " + repo + "/.gitignore: permission denied");
}

TEST_F(Install, UnwritableGitignoreOnDisk) {
  stdfs::create_directories(repo + "/work");
  // The repository root becomes unwritable, so the .gitignore cannot be staged there. work was
  // created earlier and stays writable for the skill.
  ASSERT_EQ(::chmod(repo.c_str(), 0555), 0);
  // Root ignores permission bits, so this runs as an unprivileged user. It returns an error when
  // that is not possible.
  auto got = testing::AsUnprivilegedUser({tmp.path()}, [&] {
    auto r = skill::Install(Context(), repo + "/work", source, false);
    if (!r) return "install failed: " + r.error().Text();
    return r->IgnoreErr ? r->IgnoreErr.Text() : std::string("no .gitignore error");
  });
  ::chmod(repo.c_str(), 0755);
  if (!got) GTEST_SKIP() << got.error();
  // The middle of the message depends on the temporary file's name, so only its start and end are
  // checked.
  EXPECT_TRUE(got->starts_with("skill: stage " + repo + "/.gitignore: ")) << *got;
  EXPECT_TRUE(got->ends_with(": permission denied")) << *got;
  EXPECT_EQ(read(repo + "/work/" + kDir + "/SKILL.md"), "abc");
  EXPECT_FALSE(exists(repo + "/.gitignore"));
}

TEST_F(Install, FileSystemFailuresCarryTheirStep) {
  using Op = testing::FaultyFileSystem::Op;
  struct C {
    const char* name;
    Op op;
    std::string path;  // the failing operation's path (prefix)
    std::string text;
  };
  const std::string d = repo + "/" + kDir;
  // Each failure is wrapped with the install step (stat, read, create, write) and then the failing
  // operation's own error. The rename case is compared by prefix because the temporary name
  // varies.
  const C cases[] = {
      {"status of a component", Op::Lstat, repo + "/.claude",
       "skill: stat " + repo + "/.claude: lstat " + repo + "/.claude: permission denied"},
      {"reading an existing file", Op::ReadFile, d + "/SKILL.md",
       "skill: read " + d + "/SKILL.md: readfile " + d + "/SKILL.md: permission denied"},
      {"creating the skill directory", Op::MkdirAll, d,
       "skill: create " + repo + "/" + kDir + ": mkdirall " + d + ": permission denied"},
      {"renaming a staged file", Op::Rename, d + "/references/tmp-",
       "skill: write " + d + "/references/a.md: rename " + d + "/references/tmp-"},
  };
  for (const auto& c : cases) {
    stdfs::remove_all(repo + "/.claude");
    // An existing SKILL.md makes the read step happen. Its content equals the bundle's, so it does
    // not count as an edit.
    write(d + "/SKILL.md", "abc");  // present, so that every step is reached
    testing::FaultyFileSystem files(fs::OS(), failOn(c.op, c.path));
    auto r = skill::Install(Context(), repo, source, false, files);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text().rfind(c.text, 0), 0u) << c.name << ": " << r.error().Text();
    // Plain file system failures must not look like either sentinel error.
    EXPECT_FALSE(errors::Is(r.error(), ErrUnsafeBundlePath)) << c.name;
    EXPECT_FALSE(errors::Is(r.error(), ErrEditedLocally)) << c.name;
  }
}

TEST_F(Install, FailedWriteKeepsTheOldMarker) {
  ASSERT_TRUE(run().has_value());
  const std::string marker = read(skillFile(".ostrelctl-skill.json"));
  source.bundle.Files = {{"SKILL.md", "abc2"}, {"references/a.md", "alpha2"}};
  // Writes into staging files under references fail. By then SKILL.md, written earlier in sorted
  // order, has been replaced.
  testing::FaultyFileSystem files(fs::OS(), failOn(testing::FaultyFileSystem::Op::Write, skillFile("references/tmp-")));
  auto r = skill::Install(Context(), repo, source, false, files);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(read(skillFile("SKILL.md")), "abc2");  // written before the failure
  EXPECT_EQ(read(skillFile("references/a.md")), "alpha\n");
  // The marker is written last, so after a partial failure it still describes the previous
  // install.
  EXPECT_EQ(read(skillFile(".ostrelctl-skill.json")), marker);
  // The next install repairs the mix: the new content never counts as an edit.
  r = run();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Overwritten, Strings{});
  EXPECT_EQ(read(skillFile("references/a.md")), "alpha2");
}

// ---- a working directory that does not exist yet ----

TEST_F(Install, MissingWorkingDirectoryIsCreatedFromTheNearestExistingOneDown) {
  struct C {
    const char* name;
    std::string work;      // below the repository
    Strings created;       // the working directory's own missing parts, below the repository
    mode_t mask;
    int want;              // the bits of every directory the install created
  };
  // Every directory the install creates, including the working directory's own missing parts, gets
  // 0750 masked by the umask. With umask 077 that is 0700.
  const C cases[] = {
      {"one level", "sub", {"sub"}, 0, 0750},
      {"three levels", "a/b/c", {"a", "a/b", "a/b/c"}, 0, 0750},
      {"below an existing directory", "have/new", {"have/new"}, 0, 0750},
      {"the umask applies after", "masked/dir", {"masked", "masked/dir"}, 077, 0700},
  };
  stdfs::create_directories(repo + "/have");
  // An existing directory with unusual bits, to show it is not changed.
  ASSERT_EQ(::chmod((repo + "/have").c_str(), 0701), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove(repo + "/.gitignore");
    // Declared outside the block so it outlives the scoped umask.
    Result<InstallResult> r;
    {
      // The umask is restored at the end of the block, before the modes are checked.
      ScopedUmask mask(c.mask);
      r = skill::Install(Context(), repo + "/" + c.work, source, false);
    }
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    const std::string w = repo + "/" + c.work;
    EXPECT_EQ(r->Path, w + "/" + kDir);
    EXPECT_EQ(r->Written, (Strings{"SKILL.md", "references/a.md"}));
    EXPECT_EQ(read(w + "/" + kDir + "/SKILL.md"), "abc");
    EXPECT_EQ(read(w + "/" + kDir + "/references/a.md"), "alpha\n");
    EXPECT_TRUE(exists(w + "/" + kDir + "/.ostrelctl-skill.json"));
    // The repository root holds .git, so the entry goes there.
    EXPECT_EQ(r->IgnoreFile, repo + "/.gitignore");
    EXPECT_EQ(r->IgnoreEntry, c.work + "/.claude/skills/boundaries-authoring/");
    EXPECT_EQ(read(repo + "/.gitignore"), c.work + "/.claude/skills/boundaries-authoring/\n");
    Strings dirs = c.created;
    for (const std::string& d : Strings{".claude", ".claude/skills", kDir, kDir + "/references"}) {
      dirs.push_back(c.work + "/" + d);
    }
    for (const auto& d : dirs) EXPECT_EQ(modeOf(repo + "/" + d), c.want) << d;
  }
  // The install only creates directories; an existing directory keeps its 0701.
  EXPECT_EQ(modeOf(repo + "/have"), 0701);  // an existing directory keeps its bits
}

TEST_F(Install, NewWorkingDirectoryOutsideAnyRepositoryReceivesTheIgnoreFile) {
  // No .git under repo. If none exists above tmp either, no repository root is found.
  stdfs::remove_all(repo + "/.git");
  if (gitRoot(fs::OS(), tmp.path())) GTEST_SKIP() << "the temporary directory lies inside a Git repository";
  const std::string work = repo + "/fresh/deep";
  auto r = skill::Install(Context(), work, source, false);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->IgnoreFile, work + "/.gitignore");
  EXPECT_EQ(r->IgnoreEntry, ".claude/skills/boundaries-authoring/");
  EXPECT_EQ(read(work + "/.gitignore"), ".claude/skills/boundaries-authoring/\n");
  // The ignore file goes only into the new working directory, not any of its parents.
  EXPECT_FALSE(exists(repo + "/.gitignore"));
  EXPECT_FALSE(exists(repo + "/fresh/.gitignore"));
}

TEST_F(Install, LinkPlantedWhereAWorkingDirectoryIsCreatedIsNotFollowed) {
  // The working directory did not exist when the paths were checked; a link
  // that appears there before it is created must not take the skill elsewhere.
  const std::string elsewhere = tmp.path() + "/elsewhere";
  stdfs::create_directories(elsewhere);
  bool planted = false;
  // The hook fires on the first opening of repo, while the missing working directory is being
  // made. It plants a link where the next component will be created.
  testing::FaultyFileSystem files(fs::OS(), [&](testing::FaultyFileSystem::Op op, const std::string& p) -> errors::Status {
    if (!planted && op == testing::FaultyFileSystem::Op::OpenDir && p == repo) {
      planted = true;
      stdfs::create_directory_symlink(elsewhere, repo + "/new");
    }
    return {};
  });
  auto r = skill::Install(Context(), repo + "/new/deeper", source, false, files);
  ASSERT_TRUE(planted);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), ErrUnsafeBundlePath)) << r.error().Text();
  // The planted link is refused at creation time, and its target stays empty.
  EXPECT_EQ(r.error().Text(), "skill: unsafe bundle path: " + repo + "/new is a symlink");
  EXPECT_TRUE(stdfs::is_empty(elsewhere));
  EXPECT_FALSE(exists(repo + "/.gitignore"));
}

// ---- every path met as the write will meet it, before anything is written ----

// Every entry below root with its kind, bits and content: what a refused
// install must leave exactly as it found it.
Files tree(const std::string& root) {
  // Maps each path relative to root to its bits, its kind and, for regular files, its content, so
  // any creation, removal, mode change or rewrite changes the map.
  Files out;
  // The iterator does not descend into directory symlinks by default, so a link is recorded but
  // not followed.
  for (auto& e : stdfs::recursive_directory_iterator(root)) {
    const std::string p = e.path().string();
    std::string what = std::to_string(modeOf(p)) + " ";
    if (e.is_symlink()) {
      what += "link";
    } else if (e.is_directory()) {
      what += "dir";
    } else if (e.is_fifo()) {
      what += "fifo";
    } else {
      auto data = fs::ReadFile(p);
      what += data ? "file " + *data : "unreadable";
    }
    out[p.substr(root.size())] = what;
  }
  return out;
}

TEST_F(Install, PathsTheWriteCannotTakeAreRefusedBeforeAnythingIsWritten) {
  using Op = testing::FaultyFileSystem::Op;
  // 300 bytes is more than the 255-byte limit common file systems set for one name.
  const std::string x300(300, 'x');
  const std::string d = repo + "/" + kDir;
  const std::string nd = repo + "/new/deeper/" + kDir;
  const Files good = {{"SKILL.md", "abc"}, {"references/a.md", "alpha\n"}};
  struct C {
    const char* name;
    std::string work;  // the working directory
    bool installed;    // the good bundle installed there first
    std::function<void()> obstacle;
    // A check that the directory can be written fails here. The skill directory fails with EROFS
    // and any other with EACCES, so both errno texts are covered.
    std::string accessFails;  // the directory whose write check fails (EACCES, EROFS for the skill directory)
    Files bundle;
    std::string text;
    // Shows that the refused attempt left nothing that would block a later install or count as an
    // edit.
    Files corrected;  // a bundle that then installs; empty: none
  };
  const auto mkfifo = [](const std::string& p) {
    stdfs::create_directories(stdfs::path(p).parent_path());
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  };
  const auto file = [&](const std::string& p) { write(p, "in the way"); };
  // How the check for links reads a component it cannot take.
  const auto stat = [](const std::string& p, const std::string& why) {
    return "skill: stat " + p + ": lstat " + p + ": " + why;
  };
  const std::string tooLong = "file name too long";
  // Each case fails in the check that walks every path as the write would, before anything is
  // written. Obstacles are over-long names, a directory or FIFO where a file goes, a file or FIFO
  // where a directory goes, and directories that cannot be written in.
  const C cases[] = {
      {"a file name too long, first install", repo, false, {}, "", {{"SKILL.md", "s"}, {x300, "x"}},
       stat(d + "/" + x300, tooLong), {{"SKILL.md", "s"}}},
      {"a file name too long, over an installed skill", repo, true, {}, "", {{"SKILL.md", "s"}, {x300, "x"}},
       stat(d + "/" + x300, tooLong), {{"SKILL.md", "s"}}},
      {"a directory name too long", repo, false, {}, "", {{"SKILL.md", "s"}, {x300 + "/a.md", "a"}},
       stat(d + "/" + x300, tooLong),
       {{"SKILL.md", "s"}, {"x/a.md", "a"}}},
      {"a name too long below a new working directory", repo + "/new/deeper", false, {}, "",
       {{"SKILL.md", "s"}, {"ref/" + x300, "x"}},
       stat(nd + "/ref/" + x300, tooLong),
       {{"SKILL.md", "s"}, {"ref/x", "x"}}},
      {"a new working directory's name too long", repo + "/new/" + x300, false, {}, "", good,
       stat(repo + "/new/" + x300, tooLong), {}},
      {"a directory where a file goes", repo, true, [&] { stdfs::create_directories(d + "/references/b.md"); }, "",
       {{"SKILL.md", "s"}, {"references/b.md", "b"}},
       "skill: read " + d + "/references/b.md: open " + d + "/references/b.md: not a regular file", {}},
      {"a FIFO where a file goes", repo, false, [&] { mkfifo(d + "/references/a.md"); }, "", good,
       "skill: read " + d + "/references/a.md: open " + d + "/references/a.md: not a regular file", {}},
      {"a file where a directory goes", repo, false, [&] { file(d + "/references"); }, "", good,
       stat(d + "/references/a.md", "not a directory"), {}},
      {"a FIFO where the skills directory goes", repo, false, [&] { mkfifo(repo + "/.claude/skills"); }, "", good,
       stat(d, "not a directory"), {}},
      {"a file where a new working directory goes", repo + "/plain/sub", false, [&] { file(repo + "/plain"); }, "",
       good,
       stat(repo + "/plain/sub/.claude", "not a directory"), {}},
      {"a skill directory that cannot be written in", repo, true, {}, d, good,
       "skill: stage " + d + "/SKILL.md: access " + d + ": read-only file system", {}},
      {"a subdirectory that cannot be written in", repo, true, {}, d + "/references",
       {{"SKILL.md", "s"}, {"references/new/b.md", "b"}},
       "skill: create " + d + "/references/new: access " + d + "/references: permission denied", {}},
      {"no directories can be made where the new working directory goes", repo + "/new/deeper", false, {}, repo,
       good, "skill: create " + nd + ": access " + repo + ": permission denied", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes everything earlier cases may have left, while keeping repo and its .git.
    for (const std::string& p : Strings{repo + "/.claude", repo + "/new", repo + "/plain", repo + "/.gitignore"}) {
      stdfs::remove_all(p);
    }
    if (c.installed) {
      source.bundle.Files = good;
      ASSERT_TRUE(skill::Install(Context(), c.work, source, false).has_value());
    }
    if (c.obstacle) c.obstacle();
    // Taken after the obstacle is placed, so the refused install must leave exactly this state.
    const Files before = tree(tmp.path());

    testing::FaultyFileSystem files(fs::OS(), [&](Op op, const std::string& p) -> errors::Status {
      if (op == Op::Access && p == c.accessFails) {
        return errors::Fail(fs::PathError("access", p, p == d ? EROFS : EACCES));
      }
      return {};
    });
    source.bundle.Files = c.bundle;
    auto r = skill::Install(Context(), c.work, source, false, files);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.text);
    EXPECT_FALSE(errors::Is(r.error(), ErrUnsafeBundlePath));
    EXPECT_FALSE(errors::Is(r.error(), ErrEditedLocally));
    // The whole temporary tree, not only the skill directory, is unchanged by the refusal.
    EXPECT_EQ(tree(tmp.path()), before);

    if (c.corrected.empty()) continue;
    source.bundle.Files = c.corrected;
    r = skill::Install(Context(), c.work, source, false);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    // The corrected bundle installs without any file counting as an edit.
    EXPECT_EQ(r->Overwritten, Strings{});
    for (const auto& [rel, content] : c.corrected) EXPECT_EQ(read(c.work + "/" + kDir + "/" + rel), content) << rel;
  }
}

// Same rule as the previous test, but with real 0555 directories checked as an unprivileged user
// instead of a simulated access failure.
TEST_F(Install, DirectoriesThisUserCannotWriteInAreRefusedBeforeAnythingIsWritten) {
  const std::string d = repo + "/" + kDir;
  struct C {
    const char* name;
    std::string locked;  // made read-only (0555) after the first install
    std::string work;
    Files bundle;
    std::string text;
  };
  const C cases[] = {
      {"a file's directory", d + "/references", repo, {{"SKILL.md", "abc2"}, {"references/a.md", "alpha2"}},
       "skill: stage " + d + "/references/a.md: access " + d + "/references: permission denied"},
      {"where a new directory goes", d + "/references", repo, {{"SKILL.md", "abc2"}, {"references/new/b.md", "b"}},
       "skill: create " + d + "/references/new: access " + d + "/references: permission denied"},
      {"where a new working directory goes", repo, repo + "/new", {{"SKILL.md", "abc2"}},
       "skill: create " + repo + "/new/" + kDir + ": access " + repo + ": permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(repo + "/.claude");
    stdfs::remove_all(repo + "/new");
    source.bundle.Files = {{"SKILL.md", "abc"}, {"references/a.md", "alpha\n"}};
    ASSERT_TRUE(run().has_value());
    // Locked after the first install, so only the second install meets the read-only directory.
    ASSERT_EQ(::chmod(c.locked.c_str(), 0555), 0);
    // Taken while locked, so the recorded bits are 0555.
    const Files before = tree(tmp.path());
    source.bundle.Files = c.bundle;
    auto got = testing::AsUnprivilegedUser({tmp.path()}, [&] {
      auto r = skill::Install(Context(), c.work, source, false);
      return r ? std::string("installed") : r.error().Text();
    });
    ::chmod(c.locked.c_str(), 0755);
    if (!got) GTEST_SKIP() << got.error();
    ::chmod(c.locked.c_str(), 0555);
    EXPECT_EQ(*got, c.text);
    EXPECT_EQ(tree(tmp.path()), before);
    ::chmod(c.locked.c_str(), 0755);
  }
}

// ---- building blocks ----

TEST(Resolve, ConfinesBundlePathsToTheSkillDirectory) {
  struct C {
    std::string rel;
    std::string want;  // "" when refused
  };
  // A backslash is not a separator, and names merely starting with ".." are allowed. The marker
  // name is reserved only at the top level, and in any case there. A trailing "/" after a file
  // name is dropped.
  const C cases[] = {
      {"SKILL.md", "/s/SKILL.md"},
      {"a/b/c.md", "/s/a/b/c.md"},
      {"a//b", "/s/a/b"},
      {"./a", "/s/a"},
      {"a\\..\\b", "/s/a\\..\\b"},  // a backslash is an ordinary character
      {"..a", "/s/..a"},
      {"a/..b", "/s/a/..b"},
      {"", ""},
      {".", ""},
      {"/x", ""},
      {"..", ""},
      {"a/../b", ""},
      {"a/b/..", ""},
      {".ostrelctl-skill.json", ""},
      {"./.ostrelctl-skill.json", ""},
      {".ostrelctl-skill.json/", ""},
      {".OSTRELCTL-SKILL.JSON", ""},
      {".ostrelctl-skill.json/x", ""},
      {"sub/.ostrelctl-skill.json", "/s/sub/.ostrelctl-skill.json"},
      {".ostrelctl-skill.json.md", "/s/.ostrelctl-skill.json.md"},
      {"SKILL.md/", "/s/SKILL.md"},
  };
  for (const auto& c : cases) {
    // Joins the bundle path to "/s" after normalising. A refusal carries ErrUnsafeBundlePath.
    auto r = resolve("/s", c.rel);
    if (c.want.empty()) {
      ASSERT_FALSE(r.has_value()) << c.rel;
      EXPECT_TRUE(errors::Is(r.error(), ErrUnsafeBundlePath)) << c.rel;
    } else {
      ASSERT_TRUE(r.has_value()) << c.rel << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.rel;
    }
  }
}

TEST(EscapeIgnore, EscapesOnlyTheGlobAndCommentCharacters) {
  // Backslash, "!", "#", "*", "?", "[" and "]" get a preceding backslash. Spaces, "-", "_", "."
  // and "/" pass unchanged.
  EXPECT_EQ(escapeIgnore("a\\b!c#d*e?f[g]h i-j_k.l/m"), "a\\\\b\\!c\\#d\\*e\\?f\\[g\\]h i-j_k.l/m");
  EXPECT_EQ(escapeIgnore(""), "");
}

TEST(Sum, IsTheTaggedLowerCaseSha256) {
  EXPECT_EQ(sum("abc"), "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Seven characters of "sha256:" plus 64 hex digits give 71, even for empty input.
  EXPECT_EQ(sum("").size(), 71u);
}

}  // namespace
}  // namespace ostrel::skill
