#include <unordered_map>
#include <unordered_set>

#include "entities/entities.h"
#include "internal/platform/json/json.h"
#include "internal/platform/yaml/yaml.h"
#include "internal/store/layout.h"
#include "internal/store/store.h"

namespace ostrel::store {

namespace fs = platform::fs;
namespace json = platform::json;
namespace yaml = platform::yaml;

struct PlannedFile {
  std::string name;  // with the .yaml extension
  std::string bytes;
};

// The plan for one category: every file it will hold after the save.
struct CategoryFiles {
  std::string category;
  std::string dir;
  std::vector<PlannedFile> files;
};

namespace {

struct Staged {
  std::string tmp;
  std::string final;
  const std::string* name;
};

// The YAML text of a resource file. The tree is built by the JSON reader from
// the entity's JSON form, so that every escape of that form (a surrogate pair
// included) reads back as the character it stands for.
template <class E>
Result<std::string> renderYAML(const E& entity) {
  auto text = entity.MarshalJSON();
  if (!text) return errors::Fail(text.error());
  auto tree = json::Parse(*text);
  if (!tree) return errors::Fail(tree.error());
  return yaml::FromJSON(*tree);
}

const std::string& keyOf(const entities::Boundary& b) { return b.ID; }
const std::string& keyOf(const entities::Taint& t) { return t.ID; }
const std::string& keyOf(const entities::Variable& v) { return v.Name; }

// A file is written only when a read would take it back as the same
// resource: the content rules of every read, applied before any change, so
// that a pull never leaves a tree that every later command refuses.
template <class E>
Status requireReadsBack(std::string_view category, const std::string& key, std::size_t position,
                        std::string_view bytes) {
  E back;
  Status st = ReadResourceFile(bytes, back);
  if (st && keyOf(back).empty()) st = errors::Fail(errors::New(std::string(entities::kNoIdentity)));
  if (st && keyOf(back) != key) st = errors::Fail(errors::Errorf("it would read back as %q", keyOf(back)));
  if (st) return {};
  return errors::Fail(entities::UnwritableResource(category, key, position, st.error()));
}

template <class E>
Result<CategoryFiles> planCategory(std::string dir, std::string_view category, const std::map<std::string, E>& set) {
  std::vector<std::string> keys;
  keys.reserve(set.size());
  for (const auto& [key, entity] : set) keys.push_back(key);
  auto names = fileBaseNames(category, keys);
  if (!names) return errors::Fail(names.error());
  CategoryFiles plan;
  plan.category = std::string(category);
  plan.dir = std::move(dir);
  plan.files.reserve(set.size());
  std::size_t position = 0;
  for (const auto& [key, entity] : set) {
    ++position;
    auto bytes = renderYAML(entity);
    if (!bytes) return errors::Fail(errors::Errorf("marshal %s: %w", key, bytes.error()));
    if (auto st = requireReadsBack<E>(category, key, position, *bytes); !st) return errors::Fail(st.error());
    std::string name = (*names)[key];
    name.append(kYAMLExt);
    plan.files.push_back(PlannedFile{std::move(name), std::move(*bytes)});
  }
  return plan;
}

// A planned file whose name differs from an existing one only in letter case
// takes the existing spelling, so the rename replaces that file.
Status adoptExistingNames(fs::FileSystem& fsys, CategoryFiles& plan) {
  auto existing = yamlFiles(fsys, plan.dir);
  if (!existing) return errors::Fail(existing.error());
  if (existing->empty()) return {};
  std::unordered_map<std::string, std::string> byLower;
  byLower.reserve(existing->size());
  for (const std::string& path : *existing) {
    std::string name = fs::Base(path);
    byLower[lowerName(name)] = std::move(name);  // the last in name order wins
  }
  for (PlannedFile& f : plan.files) {
    auto it = byLower.find(lowerName(f.name));
    if (it != byLower.end()) f.name = it->second;
  }
  return {};
}

Status keepMarker(fs::FileSystem& fsys, const CategoryFiles& plan) {
  const std::string keep = fs::Join({plan.dir, kGitKeep});
  if (plan.files.empty()) return writeRegularFile(fsys, keep, "");
  auto st = fsys.Remove(keep);
  if (!st && !errors::Is(st.error(), fs::ErrNotExist)) {
    return errors::Fail(errors::Errorf("remove %s: %w", kGitKeep, st.error()));
  }
  return {};
}

Status prune(fs::FileSystem& fsys, const CategoryFiles& plan) {
  auto files = yamlFiles(fsys, plan.dir);
  if (!files) return errors::Fail(files.error());
  std::unordered_set<std::string_view> planned;
  planned.reserve(plan.files.size());
  for (const PlannedFile& f : plan.files) planned.insert(f.name);
  for (const std::string& path : *files) {
    if (planned.contains(fs::Base(path))) continue;
    if (auto st = fsys.Remove(path); !st) return errors::Fail(errors::Errorf("prune %s: %w", path, st.error()));
  }
  return {};
}

}  // namespace

Status FileStore::beginWrite() const {
  const std::string mdir = markerDir();
  auto exists = managedDirState(*fs_, mdir);
  if (!exists) return errors::Fail(exists.error());
  if (auto st = fs_->MkdirAll(mdir, 0750); !st) return errors::Fail(errors::Errorf("mkdir %s: %w", mdir, st.error()));
  if (auto st = writeRegularFile(*fs_, markerPath(".gitignore"), "*\n"); !st) return st;
  return writeRegularFile(*fs_, markerPath(kPullMarker), "");
}

Status FileStore::endWrite() const {
  auto st = fs_->Remove(markerPath(kPullMarker));
  if (!st && !errors::Is(st.error(), fs::ErrNotExist)) {
    return errors::Fail(errors::Errorf("clear pull marker: %w", st.error()));
  }
  return {};
}

void FileStore::stagingCleanup() const {
  const std::string mdir = markerDir();
  auto entries = fs_->ReadDir(mdir);
  if (!entries) return;
  for (const fs::DirEntry& e : *entries) {
    if (e.name.starts_with(kStagingPrefix)) (void)fs_->Remove(fs::Join({mdir, e.name}));
  }
}

Result<std::string> FileStore::stageFile(std::string_view bytes) const {
  auto f = fs_->CreateTemp(markerDir(), "tmp-*");
  if (!f) return errors::Fail(f.error());
  fs::File& file = **f;
  auto discard = [&](const errors::Error& err) {
    (void)file.Close();
    (void)fs_->Remove(file.Name());
    return errors::Fail(err);
  };
  // Exactly 600 whatever the umask, so every resource file ends up private.
  if (auto st = file.Chmod(0600); !st) return discard(st.error());
  if (auto st = file.Write(bytes); !st) return discard(st.error());
  if (auto st = file.Close(); !st) return discard(st.error());
  return file.Name();
}

bool FileStore::unchanged(const std::string& path, std::string_view bytes) const {
  auto type = fs_->Lstat(path);
  if (!type || *type != fs::Type::Regular) return false;
  auto perm = fs_->Perm(path);
  if (!perm || *perm != 0600) return false;
  auto current = fs_->ReadFile(path, fs::Follow::No);
  return current && *current == bytes;
}

Status FileStore::writePlanned(std::vector<CategoryFiles>& plans) const {
  for (const CategoryFiles& plan : plans) {
    if (auto st = fs_->MkdirAll(plan.dir, 0750); !st) {
      return errors::Fail(errors::Errorf("mkdir %s: %w", plan.dir, st.error()));
    }
  }
  // Everything is staged before the first rename, so the window in which the
  // tree is partly replaced holds only renames and removals.
  std::size_t total = 0;
  for (const CategoryFiles& plan : plans) total += plan.files.size();
  std::vector<Staged> staged;
  staged.reserve(total);
  for (const CategoryFiles& plan : plans) {
    for (const PlannedFile& f : plan.files) {
      // A file that already holds exactly these bytes with the right bits is
      // left alone, so that a pull of an unchanged account writes nothing.
      if (unchanged(fs::Join({plan.dir, f.name}), f.bytes)) continue;
      auto tmp = stageFile(f.bytes);
      if (!tmp) return errors::Fail(errors::Errorf("stage file: %w", tmp.error()));
      staged.push_back(Staged{std::move(*tmp), fs::Join({plan.dir, f.name}), &f.name});
    }
  }
  for (const Staged& s : staged) {
    if (auto st = fs_->Rename(s.tmp, s.final); !st) {
      return errors::Fail(errors::Errorf("write %s: %w", *s.name, st.error()));
    }
  }
  for (const CategoryFiles& plan : plans) {
    if (auto st = keepMarker(*fs_, plan); !st) return st;
  }
  for (const CategoryFiles& plan : plans) {
    if (auto st = prune(*fs_, plan); !st) return st;
  }
  return endWrite();
}

Status FileStore::Save(const platform::context::Context& ctx, const domain::ResourceSet& set) const {
  if (ctx.Done()) return errors::Fail(errors::Errorf("write %s: %w", root_, ctx.Err()));
  // Nothing on disk changes until every file is named and rendered and every
  // category directory has passed the layout checks.
  std::vector<CategoryFiles> plans;
  plans.reserve(3);
  {
    auto p = planCategory(dir(entities::kBoundaries), entities::kBoundaries, set.Boundaries);
    if (!p) return errors::Fail(p.error());
    plans.push_back(std::move(*p));
  }
  {
    auto p = planCategory(dir(entities::kTaints), entities::kTaints, set.Taints);
    if (!p) return errors::Fail(p.error());
    plans.push_back(std::move(*p));
  }
  {
    auto p = planCategory(dir(entities::kVariables), entities::kVariables, set.Variables);
    if (!p) return errors::Fail(p.error());
    plans.push_back(std::move(*p));
  }
  for (CategoryFiles& plan : plans) {
    auto exists = managedDirState(*fs_, plan.dir);
    if (!exists) return errors::Fail(exists.error());
    if (auto st = adoptExistingNames(*fs_, plan); !st) return st;
  }

  if (auto st = beginWrite(); !st) return st;
  Status result = writePlanned(plans);
  // Also clears staging files that an earlier, killed save left behind.
  stagingCleanup();
  return result;
}

}  // namespace ostrel::store
