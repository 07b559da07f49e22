#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "internal/store/layout.h"
#include "internal/store/store_testing.h"
#include "testing/faulty_fs.h"

namespace ostrel::store {
namespace {

using namespace testfix;
namespace fs = platform::fs;
using Op = testing::FaultyFileSystem::Op;

domain::ResourceSet oldSet() {
  return SetOf({MakeBoundary("no-exfil", "old text"), MakeBoundary("going-away")}, {MakeTaint("pii")},
               {MakeParam("limit", "10")});
}

domain::ResourceSet newSet() {
  return SetOf({MakeBoundary("no-exfil", "new text", "forbid;\n"), MakeBoundary("arriving")}, {},
               {MakeParam("limit", "20"), MakeList("hosts", {R"("a.example")"})});
}

// The resource files of the three categories (relative path -> content).
std::map<std::string, std::string> resourceFiles(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& [rel, content] : Snapshot(root)) {
    if (rel.ends_with(".yaml")) out[rel] = content;
  }
  return out;
}

// What a clean pull of the set writes.
std::map<std::string, std::string> cleanTree(const domain::ResourceSet& set) {
  testing::TempDir dir;
  EXPECT_TRUE(New(dir.path()).Save(Background(), set));
  return resourceFiles(dir.path());
}

// Every resource file is exactly its old or its new content, never partial.
void expectOldOrNew(const std::string& root, const std::map<std::string, std::string>& before,
                    const std::map<std::string, std::string>& after, const std::string& context) {
  for (const auto& [rel, content] : resourceFiles(root)) {
    const auto o = before.find(rel);
    const auto n = after.find(rel);
    const bool isOld = o != before.end() && o->second == content;
    const bool isNew = n != after.end() && n->second == content;
    EXPECT_TRUE(isOld || isNew) << context << ": " << rel << " holds neither version:\n" << content;
  }
}

// The next pull finishes, clears every staging file and the marker, and the tree reads as the new set.
void expectNextPullRecovers(const std::string& root, const std::string& context) {
  ASSERT_TRUE(New(root).Save(Background(), newSet())) << context;
  EXPECT_TRUE(StagingFiles(root).empty()) << context;
  auto loaded = New(root).Load(Background());
  ASSERT_TRUE(loaded) << context << ": " << loaded.error().Text();
  EXPECT_EQ(*loaded, newSet()) << context;
}

TEST(Interruption, AFailureAtAnyStepLeavesOldOrNewFilesAndIsDetected) {
  const auto before = cleanTree(oldSet());
  const auto after = cleanTree(newSet());

  // Count the operations of a whole pull over the old tree.
  std::size_t total = 0;
  {
    testing::TempDir dir;
    ASSERT_TRUE(New(dir.path()).Save(Background(), oldSet()));
    testing::FaultyFileSystem counting(fs::OS(), [&](Op, const std::string&) -> Status {
      ++total;
      return {};
    });
    ASSERT_TRUE(FileStore(dir.path(), counting).Save(Background(), newSet()));
  }
  ASSERT_GT(total, 30u);

  const errors::Error injected = errors::New("injected failure");
  for (std::size_t k = 0; k < total; ++k) {
    testing::TempDir dir;
    const std::string root = dir.path();
    ASSERT_TRUE(New(root).Save(Background(), oldSet()));
    std::size_t n = 0;
    std::string failedOp;
    testing::FaultyFileSystem faulty(fs::OS(), [&](Op op, const std::string& path) -> Status {
      if (n++ != k) return {};
      failedOp = std::string(testing::OpName(op)) + " " + path;
      return errors::Fail(injected);
    });
    auto st = FileStore(root, faulty).Save(Background(), newSet());
    const std::string context = "failing step " + std::to_string(k) + " (" + failedOp + ")";

    expectOldOrNew(root, before, after, context);
    if (!st) {
      EXPECT_TRUE(errors::Is(st.error(), injected)) << context << ": " << st.error().Text();
      // A failed save removes its staging files (or never made any).
      EXPECT_TRUE(StagingFiles(root).empty()) << context;
    }
    auto loaded = New(root).Load(Background());
    if (Exists(root + "/.ostrelctl/pull-incomplete")) {
      EXPECT_FALSE(st) << context << ": a successful save left its marker";
      ASSERT_FALSE(loaded) << context;
      EXPECT_TRUE(errors::Is(loaded.error(), ErrPullInterrupted)) << context << ": " << loaded.error().Text();
    } else {
      ASSERT_TRUE(loaded) << context << ": " << loaded.error().Text();
      // Without a marker the tree is wholly old (failed before writing) or wholly new.
      EXPECT_EQ(*loaded, st ? newSet() : oldSet()) << context;
      EXPECT_EQ(resourceFiles(root), st ? after : before) << context;
    }
    expectNextPullRecovers(root, context);
  }
}

// A hook whose chosen step (the nth of its kind, through a path or a held
// directory) tells the test it has been reached and then never returns, so
// that the process can be killed right there. For Write the staging file is
// first half written.
testing::FaultyFileSystem::Hook stallAt(Op at, int nth, int signalFd) {
  auto seen = std::make_shared<int>(0);
  return [=](Op op, const std::string& path) -> Status {
    if (op != at || (*seen)++ != nth) return {};
    if (op == Op::Write) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
      (void)::write(fd, "id: half", 8);
      ::close(fd);
    }
    const char c = 'x';
    (void)::write(signalFd, &c, 1);
    for (;;) ::pause();
  };
}

TEST(Interruption, AKilledPullLeavesOldOrNewFilesAndTheNextPullFinishes) {
  const auto before = cleanTree(oldSet());
  const auto after = cleanTree(newSet());
  struct Point {
    Op op;
    int nth;
    bool leavesStagingFiles;
  } points[] = {
      {Op::Write, 0, true},    // the first staging file half written
      {Op::Write, 2, true},    // a later one, earlier ones complete
      {Op::Rename, 0, true},   // everything staged, nothing renamed
      {Op::Rename, 2, true},   // some files replaced, some not
      {Op::Remove, 2, false},  // pruning (after the two .gitkeep removals)
  };
  for (const Point& p : points) {
    const std::string context = std::string("killed at ") + std::string(testing::OpName(p.op)) + " #" + std::to_string(p.nth);
    testing::TempDir dir;
    const std::string root = dir.path();
    ASSERT_TRUE(New(root).Save(Background(), oldSet()));

    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipefd[0]);
      testing::FaultyFileSystem stalling(fs::OS(), stallAt(p.op, p.nth, pipefd[1]));
      (void)FileStore(root, stalling).Save(Background(), newSet());
      ::_exit(3);  // never reached the stall point
    }
    ::close(pipefd[1]);
    char c = 0;
    const ssize_t got = ::read(pipefd[0], &c, 1);
    ::close(pipefd[0]);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_EQ(got, 1) << context << ": the pull ended without reaching the point";
    ASSERT_TRUE(WIFSIGNALED(status)) << context;

    expectOldOrNew(root, before, after, context);
    EXPECT_EQ(!StagingFiles(root).empty(), p.leavesStagingFiles) << context;
    auto loaded = New(root).Load(Background());
    ASSERT_FALSE(loaded) << context;
    EXPECT_TRUE(errors::Is(loaded.error(), ErrPullInterrupted)) << context << ": " << loaded.error().Text();
    expectNextPullRecovers(root, context);
  }
}

// A set that passes the client's checks but whose last file a read would
// refuse (a value nested deeper than the reader's cap), so that the save has
// begun writing when it finds out.
domain::ResourceSet refusedSet() {
  std::string deep = "1";
  for (int i = 0; i < 250; ++i) deep = "[" + deep + "]";
  return SetOf({MakeBoundary("no-exfil", "new text"), MakeBoundary("arriving")}, {MakeTaint("pii")},
               {MakeParam("limit", "20"), MakeParam("zz-deep", deep)});
}

const std::string kRefusal = "variables \"zz-deep\" cannot be written as a resource file: ";

// Which category directories exist under root.
std::vector<std::string> categoryDirs(const std::string& root) {
  std::vector<std::string> out;
  for (const char* c : {"boundaries", "taints", "variables"}) {
    if (Exists(root + "/" + c)) out.push_back(c);
  }
  return out;
}

// The working directories a refused pull starts from: where it creates the
// category directories (the root itself too) and where it rewrites the marker
// directory's files.
struct Start {
  const char* name;
  std::string sub;  // the root below the temporary directory
  std::function<void(const std::string& root)> make;
};

const Start kStarts[] = {
    {"an empty working directory", "", nullptr},
    {"a working directory that does not exist yet", "/new/tree", nullptr},
    {"the tree of an earlier pull with an edited .gitignore", "",
     [](const std::string& root) {
       ASSERT_TRUE(New(root).Save(Background(), oldSet()));
       ASSERT_TRUE(fs::WriteFile(root + "/.ostrelctl/.gitignore", "*\n!notes.md\n", 0600));
     }},
};

// After a refused pull that could not be taken back in full, the tree must
// never read as complete while it differs: either the marker is there (every
// read refuses), or every file and every category directory is as it was
// before the pull (an empty directory the pull made above them may stay).
void expectRefusedOrAsBefore(const std::string& root, const std::map<std::string, std::string>& files,
                             const std::vector<std::string>& dirs, const std::string& context) {
  auto loaded = New(root).Load(Background());
  if (Exists(root + "/.ostrelctl/pull-incomplete")) {
    ASSERT_FALSE(loaded) << context;
    EXPECT_TRUE(errors::Is(loaded.error(), ErrPullInterrupted)) << context << ": " << loaded.error().Text();
    return;
  }
  const auto now = Exists(root) ? Snapshot(root) : std::map<std::string, std::string>{};
  EXPECT_EQ(now, files) << context;
  EXPECT_EQ(categoryDirs(root), dirs) << context;
}

// Removing what the pull created can fail (a directory still in use: EBUSY).
// The marker must then stay, so the half-made tree never reads as an empty
// account, and the failure of the disk is reported beside the refusal.
TEST(RefusedPullTakeBack, FailedRemovalsKeepTheMarker) {
  for (const Start& start : kStarts) {
    testing::TempDir dir;
    const std::string root = dir.path() + start.sub;
    if (start.make) start.make(root);
    testing::FaultyFileSystem busy(fs::OS(), [](Op op, const std::string& path) -> Status {
      if (op == Op::Remove && std::filesystem::is_directory(std::filesystem::symlink_status(path))) {
        return errors::Fail(fs::PathError("remove", path, EBUSY));
      }
      return {};
    });
    auto st = FileStore(root, busy).Save(Background(), refusedSet());
    ASSERT_FALSE(st) << start.name;
    EXPECT_TRUE(errors::Is(st.error(), ErrInvalidContent)) << start.name;
    const std::string text = st.error().Text();
    EXPECT_EQ(text.substr(0, kRefusal.size()), kRefusal) << start.name;
    if (start.make) {
      // Nothing to remove: an earlier pull made every directory.
      EXPECT_EQ(text.find("busy"), std::string::npos) << start.name << ": " << text;
      continue;
    }
    EXPECT_NE(text.find("remove " + root + "/variables: device or resource busy"), std::string::npos)
        << start.name << ": " << text;
    ASSERT_TRUE(Exists(root + "/.ostrelctl/pull-incomplete")) << start.name;
    auto loaded = New(root).Load(Background());
    ASSERT_FALSE(loaded) << start.name;
    EXPECT_TRUE(errors::Is(loaded.error(), ErrPullInterrupted)) << start.name << ": " << loaded.error().Text();
    EXPECT_TRUE(StagingFiles(root).empty()) << start.name;
    // A pull that succeeds afterwards clears it.
    expectNextPullRecovers(root, start.name);
  }
}

// The process can stop at any step of the save and of its take-back (killed,
// or the disk failing from there on): every step from the chosen one on fails
// without touching the disk, which leaves the disk as a kill there would.
TEST(RefusedPullTakeBack, StoppingAtAnyStepNeverLeavesATreeThatReadsAsComplete) {
  const errors::Error injected = errors::New("injected failure");
  for (const Start& start : kStarts) {
    std::size_t total = 0;
    {
      testing::TempDir dir;
      const std::string root = dir.path() + start.sub;
      if (start.make) start.make(root);
      testing::FaultyFileSystem counting(fs::OS(), [&](Op, const std::string&) -> Status {
        ++total;
        return {};
      });
      ASSERT_FALSE(FileStore(root, counting).Save(Background(), refusedSet()));
    }
    ASSERT_GT(total, 20u);
    for (std::size_t k = 0; k <= total; ++k) {
      testing::TempDir dir;
      const std::string root = dir.path() + start.sub;
      if (start.make) start.make(root);
      const auto files = Exists(root) ? Snapshot(root) : std::map<std::string, std::string>{};
      const auto dirs = categoryDirs(root);
      std::size_t n = 0;
      std::string stoppedAt;
      testing::FaultyFileSystem stopped(fs::OS(), [&](Op op, const std::string& path) -> Status {
        if (n++ < k) return {};
        if (stoppedAt.empty()) stoppedAt = std::string(testing::OpName(op)) + " " + path;
        return errors::Fail(injected);
      });
      auto st = FileStore(root, stopped).Save(Background(), refusedSet());
      const std::string context = std::string(start.name) + ", stopped at step " + std::to_string(k) + " (" +
                                  (stoppedAt.empty() ? "none" : stoppedAt) + ")";
      ASSERT_FALSE(st) << context;
      EXPECT_TRUE(errors::Is(st.error(), ErrInvalidContent)) << context << ": " << st.error().Text();
      expectRefusedOrAsBefore(root, files, dirs, context);
      expectNextPullRecovers(root, context);
    }
  }
}

// The marker directory's .gitignore may hold the user's own lines. A refused
// or failed pull puts them back; one whose bytes cannot be read (a disk
// error, or more than is held) is not overwritten at all, and the disk's
// failure is shown.
TEST(RefusedPullTakeBack, AMarkerDirectoryFileIsNeverLostToADiskError) {
  const std::string mine = "*\n!notes.md\n";
  const std::string big(std::size_t{1} << 20 | 1, '#');
  struct C {
    const char* name;
    std::string content;  // of .gitignore before the pull
    Op fails;             // the step on .gitignore that fails with EIO (ReadDir: none)
    bool refused;         // the set is refused too
    std::string want;     // the error's text after the refusal, {p} for .gitignore's path
  };
  const C cases[] = {
      {"an unreadable .gitignore", mine, Op::ReadFile, false, "read {p}: input/output error"},
      {"an unreadable .gitignore and a refused set", mine, Op::ReadFile, true,
       "; also: read {p}: input/output error"},
      {"a .gitignore too large to hold", big, Op::ReadDir, false, "read {p}: file is larger than 1048576 bytes"},
      {"a .gitignore whose rewrite stops halfway", mine, Op::WriteFile, false, "write {p}: input/output error"},
      {"a .gitignore whose rewrite stops halfway and a refused set", mine, Op::WriteFile, true,
       "; also: write {p}: input/output error"},
  };
  for (const C& c : cases) {
    testing::TempDir dir;
    const std::string root = dir.path();
    ASSERT_TRUE(New(root).Save(Background(), oldSet()));
    const std::string p = root + "/.ostrelctl/.gitignore";
    ASSERT_TRUE(fs::WriteFile(p, c.content, 0600));
    ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
    const auto files = Snapshot(root);
    bool failedOnce = false;
    testing::FaultyFileSystem eio(fs::OS(), [&](Op op, const std::string& path) -> Status {
      if (op != c.fails || path != p || failedOnce) return {};
      failedOnce = true;
      // A write that fails has already cut the file short.
      if (op == Op::WriteFile) ::truncate(p.c_str(), 0);
      return errors::Fail(fs::PathError(op == Op::ReadFile ? "read" : "write", path, EIO));
    });
    auto st = FileStore(root, eio).Save(Background(), c.refused ? refusedSet() : newSet());
    ASSERT_FALSE(st) << c.name;
    std::string want = (c.refused ? kRefusal : "") + c.want;
    want.replace(want.find("{p}"), 3, p);
    const std::string text = st.error().Text();
    if (c.refused) {
      EXPECT_EQ(text.substr(0, kRefusal.size()), kRefusal) << c.name;
      EXPECT_EQ(text.substr(text.size() - (want.size() - kRefusal.size())), want.substr(kRefusal.size())) << c.name;
    } else {
      EXPECT_EQ(text, want) << c.name;
    }
    EXPECT_EQ(Snapshot(root), files) << c.name;
    EXPECT_EQ(ModeOf(p), 0640u) << c.name;
    auto loaded = New(root).Load(Background());
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().Text();
    EXPECT_EQ(*loaded, oldSet()) << c.name;
  }
}

}  // namespace
}  // namespace ostrel::store
