// Test support shared by every module's tests.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes a file below the directory (parents created), returning its path.
  std::string Write(const std::string& rel, const std::string& content, int mode = 0644) const;
  std::string Read(const std::string& rel) const;

 private:
  std::string path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Every environment variable the program reads.
inline constexpr const char* kProgramVariables[] = {
    "OSTREL_ENV",       "OSTREL_ACCOUNT",   "OSTREL_CLIENT_ID", "OSTREL_CLIENT_SECRET", "OSTREL_DIR",
    "OSTREL_OUTPUT",    "OSTREL_LOG_LEVEL", "OSTREL_INTERNAL",  "OSTREL_BASE_URL",      "OSTREL_DIST_URL"};

// Scoped changes to the environment, undone in reverse order (so that a
// variable changed twice ends as it began).
class ScopedEnvs {
 public:
  ScopedEnvs() = default;
  ~ScopedEnvs();
  ScopedEnvs(const ScopedEnvs&) = delete;
  ScopedEnvs& operator=(const ScopedEnvs&) = delete;
  void Set(std::string name, std::optional<std::string> value);
  // Unsets every variable the program reads, so that the developer's shell
  // cannot change an outcome.
  void ClearProgramVariables();

 private:
  std::vector<std::unique_ptr<ScopedEnv>> envs_;
};

// Sets the process's umask for the scope, so that the bits a test sees are
// exactly the ones the code asked for (or what a given mask makes of them).
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

}  // namespace ostrel::testing
