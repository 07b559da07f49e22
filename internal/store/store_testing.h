// Fixtures shared by the store's tests.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/store/store.h"
#include "testing/support.h"

namespace ostrel::store::testfix {

// A default-constructed context for the store calls that take one.
inline platform::context::Context Background() { return platform::context::Context(); }

using ostrel::testing::ScopedUmask;

// Uses lstat, so a symlink's own mode is read, not its target's. The mask keeps only permission
// and special bits. A missing path returns 0, the same as an existing file with no permission
// bits.
inline mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Uses lstat, so a dangling symlink still counts as existing.
inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Creates the three category directories but not the .ostrelctl marker directory;
// create_directories throws on failure.
inline void MakeTree(const testing::TempDir& dir) {
  for (const char* c : {"boundaries", "taints", "variables"}) std::filesystem::create_directories(dir.path() + "/" + c);
}

// Every regular file below root (relative path -> content), .ostrelctl included.
inline std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    // is_regular_file follows links, so the is_symlink test is what skips a symlink to a file.
    if (!e.is_regular_file() || e.is_symlink()) continue;
    const std::string rel = std::filesystem::relative(e.path(), root).string();
    // A file that cannot be opened is still recorded, with empty content.
    FILE* f = std::fopen(e.path().c_str(), "rb");
    std::string content;
    char buf[4096];
    std::size_t n;
    while (f && (n = std::fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
    if (f) std::fclose(f);
    out[rel] = content;
  }
  return out;
}

// Names of leftover staging files, meaning entries whose name begins with "tmp-" in the marker
// directory. Returns an empty list when that directory is absent.
inline std::vector<std::string> StagingFiles(const std::string& root) {
  std::vector<std::string> out;
  const std::string dir = root + "/.ostrelctl";
  if (!Exists(dir)) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // rfind with position 0 only matches at the start, so this is a prefix test.
    if (name.rfind("tmp-", 0) == 0) out.push_back(name);
  }
  return out;
}

// The name comes from the ID, so "b1" gives "Boundary b1".
inline entities::Boundary MakeBoundary(std::string id, std::string description = "", std::string code = "permit;") {
  entities::Boundary b;
  b.ID = std::move(id);
  b.Name = "Boundary " + b.ID;
  b.Enabled = true;
  b.Description = std::move(description);
  b.Severity = "HIGH";
  b.Enforcement = "PREVENT";
  b.Rules.push_back(entities::Rule{std::move(code)});
  return b;
}

inline entities::Taint MakeTaint(std::string id) {
  entities::Taint t;
  t.ID = std::move(id);
  t.Enabled = true;
  t.Definition = "taint when { true };\n";
  return t;
}

inline entities::Variable MakeParam(std::string name, std::string raw) {
  entities::Variable v;
  v.Name = std::move(name);
  v.Kind = "param";
  v.Data.Type = "number";
  v.Data.Value = std::move(raw);
  return v;
}

inline entities::Variable MakeList(std::string name, std::vector<std::string> raws) {
  entities::Variable v;
  v.Name = std::move(name);
  v.Kind = "list";
  v.Data.ElementType = "string";
  v.Data.Items = std::move(raws);
  return v;
}

// emplace keeps the first entry for a key, so a later argument with a duplicate ID or name is
// silently dropped.
inline domain::ResourceSet SetOf(std::vector<entities::Boundary> bs, std::vector<entities::Taint> ts,
                                 std::vector<entities::Variable> vs) {
  domain::ResourceSet s;
  for (auto& b : bs) s.Boundaries.emplace(b.ID, b);
  for (auto& t : ts) s.Taints.emplace(t.ID, t);
  for (auto& v : vs) s.Variables.emplace(v.Name, v);
  return s;
}

}  // namespace ostrel::store::testfix
