#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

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

// A file system whose chosen step tells the test it has been reached and
// then never returns, so that the process can be killed right there. For
// Write the staging file is first half written.
class StallingFileSystem : public fs::FileSystem {
 public:
  StallingFileSystem(Op at, int nth, int signalFd) : at_(at), nth_(nth), fd_(signalFd) {}

  void stall() {
    const char c = 'x';
    (void)::write(fd_, &c, 1);
    for (;;) ::pause();
  }
  void maybeStall(Op op) {
    if (op == at_ && seen_++ == nth_) stall();
  }

  Result<fs::Type> Lstat(const std::string& p) override { return fs::OS().Lstat(p); }
  Result<mode_t> Perm(const std::string& p) override { return fs::OS().Perm(p); }
  Result<std::vector<fs::DirEntry>> ReadDir(const std::string& p) override { return fs::OS().ReadDir(p); }
  Result<std::string> ReadFile(const std::string& p, fs::Follow f, std::size_t max) override {
    return fs::OS().ReadFile(p, f, max);
  }
  Status MkdirAll(const std::string& p, mode_t m) override { return fs::OS().MkdirAll(p, m); }
  Status WriteFile(const std::string& p, std::string_view d, mode_t m) override { return fs::OS().WriteFile(p, d, m); }
  Result<std::unique_ptr<fs::File>> CreateTemp(const std::string& dir, std::string_view pattern) override {
    OSTREL_TRY_ASSIGN(auto f, fs::OS().CreateTemp(dir, pattern));
    return std::unique_ptr<fs::File>(new StallingFile(std::move(f), *this));
  }
  Status Rename(const std::string& a, const std::string& b) override {
    maybeStall(Op::Rename);
    return fs::OS().Rename(a, b);
  }
  Status Remove(const std::string& p) override {
    maybeStall(Op::Remove);
    return fs::OS().Remove(p);
  }

 private:
  class StallingFile : public fs::File {
   public:
    StallingFile(std::unique_ptr<fs::File> base, StallingFileSystem& owner) : base_(std::move(base)), owner_(owner) {}
    const std::string& Name() const override { return base_->Name(); }
    Status Chmod(mode_t m) override { return base_->Chmod(m); }
    Status Write(std::string_view data) override {
      if (owner_.at_ == Op::Write && owner_.seen_++ == owner_.nth_) {
        (void)base_->Write(data.substr(0, data.size() / 2));
        owner_.stall();
      }
      return base_->Write(data);
    }
    Status Close() override { return base_->Close(); }

   private:
    std::unique_ptr<fs::File> base_;
    StallingFileSystem& owner_;
  };

  Op at_;
  int nth_;
  int fd_;
  int seen_ = 0;
};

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
      StallingFileSystem stalling(p.op, p.nth, pipefd[1]);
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
