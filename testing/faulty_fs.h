// A file system that fails where a test tells it to, so that every step of a
// staged write can be made to fail.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/fs/fs.h"

namespace ostrel::testing {

namespace fs = platform::fs;

// Wraps another file system and calls a hook before every operation, file
// operations included. A hook that returns an error makes the operation fail
// with it without touching the disk; a hook may also stall (to be killed).
class FaultyFileSystem : public fs::FileSystem {
 public:
  enum class Op { Lstat, ReadDir, ReadFile, MkdirAll, WriteFile, CreateTemp, Chmod, Write, Close, Rename, Remove, OpenDir, Access };
  // path: the path operated on (the file's name for Chmod/Write/Close, the
  // source for Rename, the directory asked about for Access). Within an
  // opened directory: the directory opened below it for MkdirAll (it may be
  // created) and OpenDir (it is not), the directory for CreateTemp and
  // ReadDir, and the joined name for every other step (Remove also stands for
  // removing an empty directory).
  using Hook = std::function<errors::Status(Op op, const std::string& path)>;

  FaultyFileSystem(fs::FileSystem& base, Hook hook) : base_(base), hook_(std::move(hook)) {}

  errors::Result<fs::Type> Lstat(const std::string& path) override;
  errors::Result<mode_t> Perm(const std::string& path) override;
  errors::Result<std::vector<fs::DirEntry>> ReadDir(const std::string& path) override;
  errors::Result<std::string> ReadFile(const std::string& path, fs::Follow links,
                                       std::size_t max = fs::kNoLimit) override;
  errors::Status MkdirAll(const std::string& path, mode_t perm) override;
  errors::Status WriteFile(const std::string& path, std::string_view data, mode_t perm) override;
  errors::Result<std::unique_ptr<fs::File>> CreateTemp(const std::string& dir, std::string_view pattern) override;
  errors::Status Rename(const std::string& from, const std::string& to) override;
  errors::Status Remove(const std::string& path) override;
  errors::Result<std::unique_ptr<fs::Dir>> OpenDir(const std::string& path) override;
  errors::Result<std::size_t> WritableDir(const std::string& path) override;

 private:
  fs::FileSystem& base_;
  Hook hook_;
};

std::string_view OpName(FaultyFileSystem::Op op);

}  // namespace ostrel::testing
