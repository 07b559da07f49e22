/*
 * Implements the test fixtures. A temporary directory is made with mkdtemp and deleted
 * recursively. Environment changes remember the previous value and restore it when destroyed;
 * ScopedEnvs destroys its entries last-set first.
 */
#include "testing/support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ostrel::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // With TMPDIR unset or empty, the template is "/tmp/ostrel-test-XXXXXX", and mkdtemp replaces
  // the six X characters in place.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/ostrel-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restore write access first so that tests that drop permissions still clean up.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The iterator reaches a directory before descending into it, so restoring owner access here
    // lets the walk enter it. Symlinks are skipped so their targets keep their modes.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& rel, const std::string& content, int mode) const {
  std::filesystem::path p = std::filesystem::path(path_) / rel;
  std::filesystem::create_directories(p.parent_path());
  {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
    if (!f) throw std::runtime_error("write " + p.string());
  }
  // The mode is set after writing, so the file ends with exactly these bits whatever the umask.
  std::filesystem::permissions(p, static_cast<std::filesystem::perms>(mode));
  return p.string();
}

std::string TempDir::Read(const std::string& rel) const {
  std::ifstream f(std::filesystem::path(path_) / rel, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnvs::~ScopedEnvs() {
  while (!envs_.empty()) envs_.pop_back();
}

void ScopedEnvs::Set(std::string name, std::optional<std::string> value) {
  envs_.push_back(std::make_unique<ScopedEnv>(std::move(name), std::move(value)));
}

void ScopedEnvs::ClearProgramVariables() {
  for (const char* v : kProgramVariables) Set(v, std::nullopt);
}

}  // namespace ostrel::testing
