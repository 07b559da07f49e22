// The helper that runs a test's step as an unprivileged user: what the step
// returns comes back, the step is refused what its user may not do, and a
// step that does not finish fails the test instead of passing or skipping it.
#include "testing/unprivileged.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "testing/support.h"

namespace ostrel::testing {
namespace {

TEST(AsUnprivilegedUser, TheStepRunsWherePermissionBitsBind) {
  TempDir dir;
  dir.Write("locked/kept", "kept", 0600);
  ASSERT_EQ(::chmod((dir.path() + "/locked").c_str(), 0500), 0);
  auto got = AsUnprivilegedUser({dir.path()}, [&] {
    std::string seen = "uid " + std::to_string(::geteuid()) + ": ";
    std::ofstream(dir.path() + "/written") << "x";
    seen += std::filesystem::exists(dir.path() + "/written") ? "own tree writable, " : "own tree refused, ";
    seen += ::access((dir.path() + "/locked").c_str(), W_OK) == 0 ? "locked writable, " : "locked refused, ";
    // The sanitizers read the process's own entries under /proc, its environment among them.
    seen += std::ifstream("/proc/self/environ").peek() != EOF ? "own /proc readable" : "own /proc hidden";
    return seen;
  });
  ASSERT_TRUE(got) << got.error();
  // Root hands the step to nobody; anyone else runs it as themselves.
  uid_t uid = ::geteuid();
  if (uid == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    uid = nobody ? nobody->pw_uid : 65534;
  }
  EXPECT_EQ(*got, "uid " + std::to_string(uid) + ": own tree writable, locked refused, own /proc readable");
  // The parent still reaches everything it made.
  EXPECT_EQ(dir.Read("locked/kept"), "kept");
}

TEST(AsUnprivilegedUser, AStepThatDoesNotFinishFailsTheTest) {
  TempDir dir;
  const std::function<std::string()> steps[] = {
      [] () -> std::string { throw std::runtime_error("broken fixture"); },
      [] () -> std::string { ::raise(SIGTERM); return "unreachable"; },
      [] () -> std::string { _exit(3); },
  };
  const char* const want[] = {
      "the unprivileged step threw: broken fixture",
      "the unprivileged step was ended by signal 15",
      "the unprivileged step ended with status 3 and no report",
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    try {
      auto got = AsUnprivilegedUser({dir.path()}, steps[i]);
      ADD_FAILURE() << want[i] << ": returned " << (got ? *got : got.error());
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), want[i]);
    }
  }
}

TEST(AsUnprivilegedUser, ATreeOutOfReachIsWhyTheStepCannotRun) {
  TempDir outer;
  const std::string inner = outer.path() + "/inner";
  std::filesystem::create_directories(inner);
  ASSERT_EQ(::chmod(outer.path().c_str(), 0), 0);
  auto got = AsUnprivilegedUser({inner}, [] { return std::string("ran"); });
  ::chmod(outer.path().c_str(), 0700);
  ASSERT_FALSE(got) << *got;
  EXPECT_EQ(got.error(), "the unprivileged user cannot reach " + inner + ": Permission denied");
}

}  // namespace
}  // namespace ostrel::testing
