// boundaries skill end to end with bundles that spell their paths unusually:
// every spelling of one file names that one file, and the installer's own
// marker cannot be claimed by a bundle file. Also where the skill lands: a
// working directory that does not exist yet is created, and a path the write
// could not take is refused before anything is written.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/ostrelctl/dev_fixture.h"
#include "internal/platform/crypto/sha256.h"
#include "internal/platform/fs/fs.h"
#include "internal/platform/json/json.h"
#include "testing/run.h"
#include "testing/support.h"

namespace ostrel::main {
namespace {

namespace stdfs = std::filesystem;
using ostrel::testing::RunResult;
using ostrel::testing::ScopedUmask;
using Entries = std::vector<std::pair<std::string, std::string>>;  // in answer order
using Tree = std::map<std::string, std::string>;                    // relative path -> bytes

const std::string kSkillDir = ".claude/skills/boundaries-authoring";

std::string skillAnswer(const Entries& files) {
  platform::json::Writer w;
  w.BeginObject().Key("name").String("boundaries-authoring").Key("version").String("1.0.0");
  w.Key("files").BeginArray();
  for (const auto& [path, content] : files) {
    w.BeginObject().Key("path").String(path).Key("content").String(content).EndObject();
  }
  w.EndArray().EndObject();
  return *w.Finish();
}

std::string digest(const std::string& s) { return "sha256:" + platform::crypto::Sha256Hex(s); }

// The marker for files keyed by their one name, written as the installer must write it.
std::string markerFor(const Tree& files) {
  std::string out = "{\n  \"skill\": \"boundaries-authoring\",\n  \"origin\": \"api\",\n  \"version\": \"1.0.0\",\n";
  out += "  \"files\": {";
  bool first = true;
  for (const auto& [path, content] : files) {
    out += first ? "\n" : ",\n";
    out += "    \"" + path + "\": \"" + digest(content) + "\"";
    first = false;
  }
  out += "\n  }\n}\n";
  return out;
}

// Every entry below root: regular files with their bytes, anything else marked by its kind.
Tree snapshot(const std::string& root) {
  Tree out;
  if (!stdfs::exists(root)) return out;
  for (auto& e : stdfs::recursive_directory_iterator(root)) {
    const std::string rel = stdfs::relative(e.path(), root).string();
    if (e.is_symlink()) {
      out[rel] = "<link>";
    } else if (e.is_directory()) {
      out[rel] = "<dir>";
    } else {
      auto data = platform::fs::ReadFile(e.path().string());
      out[rel] = data ? *data : "<unreadable>";
    }
  }
  return out;
}

class SkillPaths : public DevServiceTest {
 protected:
  SkillPaths() {
    stdfs::create_directories(dir_.path() + "/.git");
    root_ = stdfs::canonical(dir_.path()).string();
  }
  RunResult Install(const Entries& files) {
    svc_.Account().SetSkillAnswer(skillAnswer(files));
    return Run({"boundaries", "skill"});
  }
  // What the skill directory must hold after installing files: each file under
  // its one name, the marker, and the directories on the way.
  static Tree installed(const Tree& files) {
    Tree out;
    for (const auto& [path, content] : files) {
      out[path] = content;
      for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        out[path.substr(0, slash)] = "<dir>";
      }
    }
    out[".ostrelctl-skill.json"] = markerFor(files);
    return out;
  }
  std::string installedLine() const {
    return "Installed boundaries-authoring 1.0.0 (api) to " + kSkillDir + "\n";
  }
  std::string addedLine() const { return "Added " + kSkillDir + "/ to " + root_ + "/.gitignore\n"; }

  std::string root_;
};

TEST_F(SkillPaths, EverySpellingOfAFileNamesOneFileAndTheLaterEntryWins) {
  struct C {
    const char* name;
    Entries served;
    Tree want;  // by the file's one name
  };
  const C cases[] = {
      {"doubled slash first", {{"a//b.md", "one\n"}, {"a/b.md", "two\n"}, {"SKILL.md", "s\n"}},
       {{"a/b.md", "two\n"}, {"SKILL.md", "s\n"}}},
      {"doubled slash last", {{"a/b.md", "two\n"}, {"a//b.md", "one\n"}, {"SKILL.md", "s\n"}},
       {{"a/b.md", "one\n"}, {"SKILL.md", "s\n"}}},
      {"trailing slash", {{"SKILL.md", "first\n"}, {"SKILL.md/", "second\n"}}, {{"SKILL.md", "second\n"}}},
      {"dot segments alone", {{"./SKILL.md", "s\n"}, {"a/./b.md", "b\n"}}, {{"SKILL.md", "s\n"}, {"a/b.md", "b\n"}}},
      {"dot segment and plain", {{"SKILL.md", "plain\n"}, {"./SKILL.md", "dotted\n"}, {"a/b.md", "b\n"}},
       {{"SKILL.md", "dotted\n"}, {"a/b.md", "b\n"}}},
      {"exact duplicates", {{"SKILL.md", "first\n"}, {"SKILL.md", "second\n"}}, {{"SKILL.md", "second\n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(dir_.path() + "/.claude");
    stdfs::remove(dir_.path() + "/.gitignore");
    const std::string written = std::to_string(c.want.size()) + " files written\n";

    RunResult r = Install(c.served);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, installedLine() + written + addedLine());
    EXPECT_EQ(snapshot(dir_.path() + "/" + kSkillDir), installed(c.want));
    EXPECT_EQ(dir_.Read(".gitignore"), kSkillDir + "/\n");

    // The same bundle again: nothing counts as edited, the same bytes stay.
    r = Install(c.served);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, installedLine() + written);
    EXPECT_EQ(snapshot(dir_.path() + "/" + kSkillDir), installed(c.want));
  }
}

TEST_F(SkillPaths, TheMarkersNameInAnySpellingIsRefusedAndNothingIsWritten) {
  struct C {
    std::string path;
    std::string why;
  };
  const std::string reserved = "is reserved for the install marker";
  const C cases[] = {
      {".ostrelctl-skill.json", reserved},
      {"./.ostrelctl-skill.json", reserved},
      {".//.ostrelctl-skill.json", reserved},
      {".ostrelctl-skill.json/", reserved},
      {".OSTRELCTL-Skill.JSON", reserved},
      {".ostrelctl-skill.json/notes.md", reserved},
      {"x/../.ostrelctl-skill.json", "escapes the skill directory"},
  };
  const Entries good = {{"SKILL.md", "s\n"}, {"a/b.md", "b\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Entries bad = {{"SKILL.md", "new\n"}, {c.path, "{\"files\":{}}\n"}, {"z.md", "z\n"}};
    const std::string refusal = "ostrelctl: unsafe bundle path: \"" + c.path + "\" " + c.why + "\n";

    // Into a repository without the skill.
    stdfs::remove_all(dir_.path() + "/.claude");
    stdfs::remove(dir_.path() + "/.gitignore");
    RunResult r = Install(bad);
    EXPECT_EQ(r.exitCode, 5) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, refusal);
    EXPECT_EQ(snapshot(dir_.path()), (Tree{{".git", "<dir>"}}));

    // Over an installed skill, which stays as it was and installs again.
    r = Install(good);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Tree before = snapshot(dir_.path());
    r = Install(bad);
    EXPECT_EQ(r.exitCode, 5) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, refusal);
    EXPECT_EQ(snapshot(dir_.path()), before);
    r = Install(good);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, installedLine() + "2 files written\n");
    EXPECT_EQ(snapshot(dir_.path()), before);
  }
}

TEST_F(SkillPaths, FilesDroppedUnderAnotherSpellingAreNotPruned) {
  // The file is the same one whatever the bundle calls it, so a respelling
  // is neither a removal nor a local edit.
  RunResult r = Install({{"./SKILL.md", "s\n"}, {"ref//a.md", "a\n"}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = Install({{"SKILL.md", "s2\n"}, {"ref/a.md", "a\n"}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, installedLine() + "2 files written\n");
  EXPECT_EQ(snapshot(dir_.path() + "/" + kSkillDir), installed({{"SKILL.md", "s2\n"}, {"ref/a.md", "a\n"}}));
}

// Bits of the entry itself; -1 when it does not exist.
int modeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Whether any directory from dir upwards holds .git (the no-repository case
// cannot be had there).
bool insideRepository(stdfs::path dir) {
  for (;; dir = dir.parent_path()) {
    if (stdfs::exists(stdfs::symlink_status(dir / ".git"))) return true;
    if (dir == dir.root_path()) return false;
  }
}

TEST_F(SkillPaths, InstallsIntoAWorkingDirectoryThatDoesNotExistYet) {
  struct C {
    const char* name;
    std::vector<std::string> args;  // after "boundaries skill"
    std::optional<std::string> envDir;
    std::string work;              // the working directory the install means, relative
    std::vector<std::string> created;  // its parts that did not exist
  };
  const C cases[] = {
      {"flag", {"--dir", "sub"}, std::nullopt, "sub", {"sub"}},
      {"flag with dots and doubled slashes", {"--dir=./one//two/"}, std::nullopt, "one/two", {"one", "one/two"}},
      {"environment", {}, "viaenv", "viaenv", {"viaenv"}},
      // Joined paths are cleaned: x/.. is the current directory, not x's parent through x.
      {"through an existing directory and back", {"--dir", "x/../fresh/deep"}, std::nullopt, "fresh/deep",
       {"fresh", "fresh/deep"}},
  };
  const Entries bundle = {{"SKILL.md", "s\n"}, {"reference/rules.md", "r\n"}};
  const Tree want = installed({{"SKILL.md", "s\n"}, {"reference/rules.md", "r\n"}});
  svc_.Account().SetSkillAnswer(skillAnswer(bundle));
  for (const bool repository : {true, false}) {
    if (!repository) {
      stdfs::remove_all(dir_.path() + "/.git");
      if (insideRepository(dir_.path())) GTEST_SKIP() << "the temporary directory lies inside a Git repository";
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (repository ? " in a repository" : " outside any repository"));
      for (const char* top : {"sub", "one", "viaenv", "fresh", "x", ".gitignore"}) {
        stdfs::remove_all(dir_.path() + "/" + top);
      }
      stdfs::create_directories(dir_.path() + "/x");
      const std::string path = c.work + "/" + kSkillDir;
      // Where the entry goes: the repository root, else the new working directory.
      const std::string ignoreDir = repository ? root_ : root_ + "/" + c.work;
      const std::string entry = repository ? c.work + "/" + kSkillDir + "/" : kSkillDir + "/";

      auto opts = Options();
      if (c.envDir) opts.env.emplace_back("OSTREL_DIR", *c.envDir);
      std::vector<std::string> args = {"boundaries", "skill"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      RunResult r;
      {
        ScopedUmask mask(0);  // so that the bits seen are exactly the ones asked for
        r = ostrel::testing::Run(OSTRELCTL_BINARY, args, opts);
      }
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out, "Installed boundaries-authoring 1.0.0 (api) to " + path + "\n2 files written\nAdded " + entry +
                           " to " + ignoreDir + "/.gitignore\n");
      EXPECT_EQ(snapshot(dir_.path() + "/" + path), want);
      EXPECT_EQ(dir_.Read(stdfs::relative(ignoreDir, root_).string() + "/.gitignore"), entry + "\n");
      EXPECT_TRUE(stdfs::is_empty(dir_.path() + "/x"));
      std::vector<std::string> dirs = c.created;
      for (const std::string& d : {std::string(".claude"), std::string(".claude/skills"), kSkillDir,
                                   kSkillDir + "/reference"}) {
        dirs.push_back(c.work + "/" + d);
      }
      for (const auto& d : dirs) EXPECT_EQ(modeOf(dir_.path() + "/" + d), 0750) << d;

      // Again: the same bytes, nothing more to add.
      r = ostrel::testing::Run(OSTRELCTL_BINARY, args, opts);
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(r.out, "Installed boundaries-authoring 1.0.0 (api) to " + path + "\n2 files written\n");
      EXPECT_EQ(snapshot(dir_.path() + "/" + path), want);
    }
  }
}

TEST_F(SkillPaths, APathTheWriteCannotTakeIsRefusedBeforeAnythingIsWritten) {
  const std::string x300(300, 'x');
  const std::string d = root_ + "/" + kSkillDir;
  const std::string nd = root_ + "/new/" + kSkillDir;
  // How the check for links reads a component it cannot take.
  const auto stat = [](const std::string& p, const std::string& why) {
    return "ostrelctl: stat " + p + ": lstat " + p + ": " + why + "\n";
  };
  const std::string tooLong = "file name too long";
  struct C {
    const char* name;
    std::vector<std::string> args;  // after "boundaries skill"
    bool installed;                 // a skill installed there first
    std::string fifo;               // made below the working directory; "" for none
    Entries bundle;
    std::string err;
    Entries corrected;  // a bundle that then installs; empty: none
  };
  const C cases[] = {
      {"a name too long, first install", {}, false, "", {{"SKILL.md", "s\n"}, {x300, "x\n"}},
       stat(d + "/" + x300, tooLong), {{"SKILL.md", "s\n"}}},
      {"a name too long, over an installed skill", {}, true, "", {{"SKILL.md", "s\n"}, {x300, "x\n"}},
       stat(d + "/" + x300, tooLong), {{"SKILL.md", "s\n"}}},
      {"a directory name too long in a new working directory", {"--dir", "new"}, false, "",
       {{"SKILL.md", "s\n"}, {"ref/" + x300 + "/a.md", "a\n"}},
       stat(nd + "/ref/" + x300, tooLong),
       {{"SKILL.md", "s\n"}, {"ref/x/a.md", "a\n"}}},
      {"a FIFO where a file goes", {}, true, kSkillDir + "/ref/b.md", {{"SKILL.md", "s\n"}, {"ref/b.md", "b\n"}},
       "ostrelctl: read " + d + "/ref/b.md: open " + d + "/ref/b.md: not a regular file\n", {}},
      {"a FIFO where a directory goes", {}, false, kSkillDir + "/ref", {{"SKILL.md", "s\n"}, {"ref/b.md", "b\n"}},
       stat(d + "/ref/b.md", "not a directory"), {}},
  };
  const Entries good = {{"SKILL.md", "s\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* top : {".claude", "new", ".gitignore"}) stdfs::remove_all(dir_.path() + "/" + top);
    std::vector<std::string> args = {"boundaries", "skill"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (c.installed) {
      svc_.Account().SetSkillAnswer(skillAnswer(good));
      ASSERT_EQ(Run(args).exitCode, 0);
    }
    if (!c.fifo.empty()) {
      stdfs::create_directories(stdfs::path(dir_.path() + "/" + c.fifo).parent_path());
      ASSERT_EQ(::mkfifo((dir_.path() + "/" + c.fifo).c_str(), 0600), 0);
    }
    const Tree before = snapshot(dir_.path());

    svc_.Account().SetSkillAnswer(skillAnswer(c.bundle));
    RunResult r = Run(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(snapshot(dir_.path()), before);

    if (c.corrected.empty()) continue;
    svc_.Account().SetSkillAnswer(skillAnswer(c.corrected));
    r = Run(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    Tree files;
    for (const auto& [path, content] : c.corrected) files[path] = content;
    const std::string work = c.args.empty() ? "" : c.args.back() + "/";
    EXPECT_EQ(snapshot(dir_.path() + "/" + work + kSkillDir), installed(files));
  }
}

}  // namespace
}  // namespace ostrel::main
