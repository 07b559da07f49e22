#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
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

}  // namespace
}  // namespace ostrel::store
