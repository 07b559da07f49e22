#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>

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
};

// The plan for one category: every file it will hold after the save, in the
// order of the set's keys.
struct CategoryFiles {
  std::string category;
  std::string dir;
  std::vector<PlannedFile> files;
};

// What a save has made so far: directories (outermost first), the marker
// directory's files that were new, those it rewrote (with the bytes they
// held) and staging files (by name). A set found unwritable once writing
// began takes them back, so that it changes nothing.
struct Creations {
  std::vector<std::string> dirs;
  std::vector<std::string> files;
  std::vector<std::pair<std::string, std::string>> rewritten;
  std::vector<std::string> staged;
  bool checked = false;  // every file passed its checks
  bool refused = false;  // a file failed them
};

namespace {

constexpr std::size_t kMarkerFileHeldBytes = 1 << 20;

// A staged file's destination; its staging file's name is kept beside it in Creations.
struct Staged {
  const CategoryFiles* plan;
  const PlannedFile* file;
};

// The YAML text of a resource file. The tree is built by the JSON reader from
// the entity's JSON form, so that every escape of that form (a surrogate pair
// included) reads back as the character it stands for.
template <class E>
Result<std::string> renderYAML(const E& entity) {
  OSTREL_TRY_ASSIGN(const auto text, entity.MarshalJSON());
  OSTREL_TRY_ASSIGN(const auto tree, json::Parse(text));
  return yaml::FromJSON(tree);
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
  if (st && keyOf(back) != key) st = errors::Fail(errors::Errorf("it would read back as %q", keyOf(back)));
  if (st) return {};
  return errors::Fail(entities::UnwritableResource(category, key, position, st.error()));
}

// The text of one resource file (position counts from 1 in key order), or
// why it cannot be written.
template <class E>
Result<std::string> checkedText(std::string_view category, const std::string& key, std::size_t position,
                                const E& entity) {
  auto bytes = renderYAML(entity);
  if (!bytes) return errors::Fail(errors::Errorf("marshal %s: %w", key, bytes.error()));
  OSTREL_TRY(requireReadsBack<E>(category, key, position, *bytes));
  return bytes;
}

// Names every file of a category; a name collision is the error.
template <class E>
Result<CategoryFiles> planCategory(std::string dir, std::string_view category, const std::map<std::string, E>& set) {
  std::vector<std::string_view> keys;
  keys.reserve(set.size());
  for (const auto& [key, entity] : set) keys.push_back(key);
  OSTREL_TRY_ASSIGN(auto names, fileBaseNames(category, keys));
  CategoryFiles plan;
  plan.category = std::string(category);
  plan.dir = std::move(dir);
  plan.files.reserve(set.size());
  for (std::string& name : names) {
    name.append(kYAMLExt);
    plan.files.push_back(PlannedFile{std::move(name)});
  }
  return plan;
}

// Calls f(category, map) for the set's three maps in the order of a save.
template <class F>
Status eachCategory(const domain::ResourceSet& set, F&& f) {
  OSTREL_TRY(f(entities::kBoundaries, set.Boundaries));
  OSTREL_TRY(f(entities::kTaints, set.Taints));
  return f(entities::kVariables, set.Variables);
}

// The first failure of naming and rendering the whole set, category by
// category, as if every file were checked before anything else is done; none
// when every file can be written.
Status firstContentFailure(const domain::ResourceSet& set) {
  return eachCategory(set, [](std::string_view category, const auto& entities) -> Status {
    OSTREL_TRY(planCategory(std::string(), category, entities));
    std::size_t position = 0;
    for (const auto& [key, entity] : entities) {
      OSTREL_TRY(checkedText(category, key, ++position, entity));
    }
    return {};
  });
}

// The directories that creating path with its parents would make, outermost first.
Result<std::vector<std::string>> missingDirs(fs::FileSystem& fsys, const std::string& path) {
  std::vector<std::string> missing;
  for (std::string p = fs::Clean(path);;) {
    auto t = fsys.Lstat(p);
    if (!t) return errors::Fail(errors::Errorf("stat %s: %w", p, t.error()));
    if (*t != fs::Type::NotExist) break;
    missing.push_back(p);
    const auto slash = p.rfind('/');
    if (slash == std::string::npos || slash == 0) break;
    p.resize(slash);
  }
  std::reverse(missing.begin(), missing.end());
  return missing;
}

// A planned file whose name differs from an existing one only in letter case
// takes the existing spelling, so the rename replaces that file.
Status adoptExistingNames(fs::FileSystem& fsys, CategoryFiles& plan) {
  OSTREL_TRY_ASSIGN(const auto existing, yamlFiles(fsys, plan.dir));
  if (existing.empty()) return {};
  std::unordered_map<std::string, std::string> byLower;
  byLower.reserve(existing.size());
  for (const std::string& name : existing) byLower[lowerName(name)] = name;  // the last in name order wins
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
  OSTREL_TRY_ASSIGN(const auto files, yamlFiles(fsys, plan.dir));
  // A sorted list rather than a hash set: a category may hold tens of
  // thousands of files.
  std::vector<std::string_view> planned;
  planned.reserve(plan.files.size());
  for (const PlannedFile& f : plan.files) planned.push_back(f.name);
  std::sort(planned.begin(), planned.end());
  for (const std::string& name : files) {
    if (std::binary_search(planned.begin(), planned.end(), std::string_view(name))) continue;
    const std::string path = fs::Join({plan.dir, name});
    if (auto st = fsys.Remove(path); !st) return errors::Fail(errors::Errorf("prune %s: %w", path, st.error()));
  }
  return {};
}

}  // namespace

Status FileStore::beginWrite(Creations& made) const {
  const std::string mdir = markerDir();
  OSTREL_TRY(managedDirState(*fs_, mdir));
  OSTREL_TRY_ASSIGN(const auto missing, missingDirs(*fs_, mdir));
  // Recorded first: a creation that stops halfway has made some of them.
  made.dirs.insert(made.dirs.end(), missing.begin(), missing.end());
  if (auto st = fs_->MkdirAll(mdir, 0750); !st) return errors::Fail(errors::Errorf("mkdir %s: %w", mdir, st.error()));
  for (const auto& [name, bytes] : {std::pair<std::string_view, std::string_view>{".gitignore", "*\n"},
                                    {kPullMarker, ""}}) {
    const std::string path = markerPath(name);
    auto before = fs_->Lstat(path);
    if (!before) return errors::Fail(errors::Errorf("stat %s: %w", path, before.error()));
    // Held so that a refused set can put it back; one over the cap is not
    // held (nor put back), so that a huge file cannot exhaust memory.
    std::optional<std::string> held;
    if (*before == fs::Type::Regular) {
      if (auto old = fs_->ReadFile(path, fs::Follow::No, kMarkerFileHeldBytes)) held = std::move(*old);
    }
    OSTREL_TRY(writeRegularFile(*fs_, path, bytes));
    if (*before == fs::Type::NotExist) made.files.push_back(path);
    if (held) made.rewritten.emplace_back(path, std::move(*held));
  }
  return {};
}

void FileStore::takeBack(const Creations& made) const {
  for (const std::string& tmp : made.staged) (void)fs_->Remove(markerPath(tmp));
  for (const auto& [path, bytes] : made.rewritten) (void)writeRegularFile(*fs_, path, bytes);
  for (auto it = made.files.rbegin(); it != made.files.rend(); ++it) (void)fs_->Remove(*it);
  for (auto it = made.dirs.rbegin(); it != made.dirs.rend(); ++it) (void)fs_->Remove(*it);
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
  OSTREL_TRY_ASSIGN(const auto f, fs_->CreateTemp(markerDir(), "tmp-*"));
  fs::File& file = *f;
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
  // A file longer than the new text differs from it: never read more.
  auto current = fs_->ReadFile(path, fs::Follow::No, bytes.size());
  return current && *current == bytes;
}

Status FileStore::writePlanned(const domain::ResourceSet& set, const std::vector<CategoryFiles>& plans,
                               Creations& made) const {
  for (const CategoryFiles& plan : plans) {
    OSTREL_TRY_ASSIGN(const auto missing, missingDirs(*fs_, plan.dir));
    made.dirs.insert(made.dirs.end(), missing.begin(), missing.end());
    if (auto st = fs_->MkdirAll(plan.dir, 0750); !st) {
      return errors::Fail(errors::Errorf("mkdir %s: %w", plan.dir, st.error()));
    }
  }
  // Each file is rendered, checked and staged in one go, so that no more than
  // one text is held at a time. Everything is staged before the first rename,
  // so the window in which the tree is partly replaced holds only renames and
  // removals.
  const std::size_t total = set.Boundaries.size() + set.Taints.size() + set.Variables.size();
  std::vector<Staged> staged;
  staged.reserve(total);
  made.staged.reserve(total);
  auto plan = plans.begin();
  Status st = eachCategory(set, [&](std::string_view category, const auto& entities) -> Status {
    const CategoryFiles& files = *plan++;
    std::size_t position = 0;
    for (const auto& [key, entity] : entities) {
      const PlannedFile& f = files.files[position];
      auto text = checkedText(category, key, ++position, entity);
      if (!text) {
        made.refused = true;
        return errors::Fail(text.error());
      }
      // A file that already holds exactly these bytes with the right bits is
      // left alone, so that a pull of an unchanged account writes nothing.
      if (unchanged(fs::Join({files.dir, f.name}), *text)) continue;
      auto tmp = stageFile(*text);
      if (!tmp) return errors::Fail(errors::Errorf("stage file: %w", tmp.error()));
      made.staged.push_back(fs::Base(*tmp));
      staged.push_back(Staged{&files, &f});
    }
    return {};
  });
  if (!st) return st;
  made.checked = true;
  for (std::size_t i = 0; i < staged.size(); ++i) {
    const Staged& s = staged[i];
    if (auto renamed = fs_->Rename(markerPath(made.staged[i]), fs::Join({s.plan->dir, s.file->name})); !renamed) {
      return errors::Fail(errors::Errorf("write %s: %w", s.file->name, renamed.error()));
    }
  }
  // Pruning lists whole directories: let the staging records go first.
  std::vector<Staged>().swap(staged);
  std::vector<std::string>().swap(made.staged);
  for (const CategoryFiles& p : plans) {
    OSTREL_TRY(keepMarker(*fs_, p));
  }
  for (const CategoryFiles& p : plans) {
    OSTREL_TRY(prune(*fs_, p));
  }
  return endWrite();
}

Status FileStore::Save(const platform::context::Context& ctx, const domain::ResourceSet& set) const {
  if (ctx.Done()) return errors::Fail(errors::Errorf("write %s: %w", root_, ctx.Err()));
  // A set with a file that cannot be written changes nothing on disk, and its
  // failure is reported before any other: a failure met before every file was
  // checked gives way to the first file, in key order, that cannot be written.
  auto refuse = [&](const errors::Error& err) -> Status {
    OSTREL_TRY(firstContentFailure(set));
    return errors::Fail(err);
  };
  std::vector<CategoryFiles> plans;
  plans.reserve(3);
  Status named = eachCategory(set, [&](std::string_view category, const auto& entities) -> Status {
    OSTREL_TRY_ASSIGN(auto p, planCategory(dir(category), category, entities));
    plans.push_back(std::move(p));
    return {};
  });
  if (!named) return refuse(named.error());
  for (CategoryFiles& plan : plans) {
    auto exists = managedDirState(*fs_, plan.dir);
    if (!exists) return refuse(exists.error());
    if (auto st = adoptExistingNames(*fs_, plan); !st) return refuse(st.error());
  }

  // Rendering every text before the first change would hold them all at
  // once; instead what the save makes is recorded, and taken back when a file
  // turns out to be unwritable.
  Creations made;
  Status begun = beginWrite(made);
  Status result = begun ? writePlanned(set, plans, made) : begun;
  if (!result && !made.checked && !made.refused) {
    if (auto st = firstContentFailure(set); !st) {
      made.refused = true;
      result = st;
    }
  }
  if (made.refused) {
    takeBack(made);
    return result;
  }
  // Also clears staging files that an earlier, killed save left behind.
  if (begun) stagingCleanup();
  return result;
}

}  // namespace ostrel::store
