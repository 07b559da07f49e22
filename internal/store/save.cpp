#include <algorithm>
#include <memory>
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
  // The directory, held open from the check on (or from its creation, when
  // it was missing), so that a link swapped in for it later redirects nothing.
  std::unique_ptr<fs::Dir> held;
};

// One file of the marker directory that the save writes, with the bytes it
// held before (none: it was new).
struct MarkerFile {
  std::string_view name;
  std::optional<std::string> old;
};

// What a save holds and has made so far. A set found unwritable once
// writing began takes back what was made, so that it changes nothing; each
// thing is recorded before it is made, so that a step that stops halfway is
// taken back too.
struct Creations {
  // The working directory (trusted: reached by its path, links followed) and
  // the marker directory, held from the check (or their creation) on.
  std::unique_ptr<fs::Dir> root;
  std::unique_ptr<fs::Dir> marker;
  std::vector<std::string> rootDirs;      // the root and its missing parents, outermost first
  bool markerDir = false;                 // the marker directory was made
  std::vector<std::string> categoryDirs;  // category directories made, by name
  std::vector<MarkerFile> markerFiles;    // in the order they are written
  std::vector<std::string> staged;        // staging files, by name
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
Status adoptExistingNames(CategoryFiles& plan) {
  if (!plan.held) return {};
  OSTREL_TRY_ASSIGN(const auto existing, yamlFiles(*plan.held));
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

Status keepMarker(const CategoryFiles& plan) {
  if (plan.files.empty()) return writeRegularFile(*plan.held, kGitKeep, "");
  auto st = plan.held->Remove(kGitKeep);
  if (!st && !errors::Is(st.error(), fs::ErrNotExist)) {
    return errors::Fail(errors::Errorf("remove %s: %w", kGitKeep, st.error()));
  }
  return {};
}

Status prune(const CategoryFiles& plan) {
  OSTREL_TRY_ASSIGN(const auto files, yamlFiles(*plan.held));
  // A sorted list rather than a hash set: a category may hold tens of
  // thousands of files.
  std::vector<std::string_view> planned;
  planned.reserve(plan.files.size());
  for (const PlannedFile& f : plan.files) planned.push_back(f.name);
  std::sort(planned.begin(), planned.end());
  for (const std::string& name : files) {
    if (std::binary_search(planned.begin(), planned.end(), std::string_view(name))) continue;
    if (auto st = plan.held->Remove(name); !st) {
      return errors::Fail(errors::Errorf("prune %s: %w", fs::Join({plan.dir, name}), st.error()));
    }
  }
  return {};
}

// A managed directory that could not be opened as the directory it was
// checked to be: a link or a non-directory swapped in since is refused as
// the check refuses it.
errors::Error heldFailure(fs::FileSystem& fsys, const std::string& path, std::string_view action,
                          const errors::Error& err) {
  if (auto again = managedDirState(fsys, path); !again) return again.error();
  return errors::Errorf("%s %s: %w", action, path, err);
}

// Opens an existing category directory (or finds it missing) for the check
// and everything after it.
Status holdCategory(fs::FileSystem& fsys, const std::string& root, CategoryFiles& plan, Creations& made) {
  OSTREL_TRY_ASSIGN(const bool exists, managedDirState(fsys, plan.dir));
  if (!exists) return {};
  if (!made.root) {
    auto r = fsys.OpenDir(root);
    if (!r) return errors::Fail(errors::Errorf("read dir %s: %w", plan.dir, r.error()));
    made.root = std::move(*r);
  }
  auto held = made.root->Open(plan.category);
  if (!held) {
    if (errors::Is(held.error(), fs::ErrNotExist)) return {};  // gone since: created like a missing one
    return errors::Fail(heldFailure(fsys, plan.dir, "read dir", held.error()));
  }
  plan.held = std::move(*held);
  return {};
}

// Whether a file of the held directory already holds exactly bytes with the
// bits a staged file gets. A file longer than the text differs from it:
// never read more.
bool unchanged(fs::Dir& dir, const std::string& name, std::string_view bytes) {
  auto info = dir.Lstat(name);
  if (!info || info->type != fs::Type::Regular || info->perm != 0600) return false;
  auto current = dir.ReadFile(name, bytes.size());
  return current && *current == bytes;
}

// The failure of a check, as opposed to one of the disk: the layout rules
// the listing and the marker directory's files are held to.
bool isLayoutRefusal(const errors::Error& err) {
  return errors::Is(err, ErrUnsafeManagedPath) || errors::Is(err, ErrUnsupportedLayout);
}

}  // namespace

Status FileStore::beginWrite(Creations& made) const {
  const std::string mdir = markerDir();
  OSTREL_TRY_ASSIGN(const bool exists, managedDirState(*fs_, mdir));
  if (!made.root) {
    // The root itself is trusted, links on its way included; what it lacks
    // is created by its path.
    OSTREL_TRY_ASSIGN(const auto missing, missingDirs(*fs_, root_));
    made.rootDirs = missing;
    if (!missing.empty()) {
      if (auto st = fs_->MkdirAll(root_, 0750); !st) {
        return errors::Fail(errors::Errorf("mkdir %s: %w", mdir, st.error()));
      }
    }
    auto r = fs_->OpenDir(root_);
    if (!r) return errors::Fail(errors::Errorf("mkdir %s: %w", mdir, r.error()));
    made.root = std::move(*r);
  }
  made.markerDir = !exists;  // recorded first: a creation that stops halfway has made it
  auto held = exists ? made.root->Open(kMarkerDirName) : made.root->OpenBelow(kMarkerDirName, 0750);
  if (!held) return errors::Fail(heldFailure(*fs_, mdir, exists ? "open" : "mkdir", held.error()));
  made.marker = std::move(*held);
  // The marker first: from here on, until the save or its take-back ends,
  // every change (the .gitignore's too) happens under it.
  for (const auto& [name, bytes] : {std::pair<std::string_view, std::string_view>{kPullMarker, ""},
                                    {".gitignore", "*\n"}}) {
    const std::string path = fs::Join({mdir, name});
    auto before = made.marker->Lstat(name);
    if (!before) return errors::Fail(errors::Errorf("stat %s: %w", path, before.error()));
    // The old bytes are held so that a refused set can put them back; a
    // file whose bytes cannot be held (unreadable, or over the cap, so that
    // a huge file cannot exhaust memory) is not overwritten at all.
    MarkerFile f{name, std::nullopt};
    if (before->type == fs::Type::Regular) {
      auto old = made.marker->ReadFile(name, kMarkerFileHeldBytes);
      if (!old) return errors::Fail(old.error());
      f.old = std::move(*old);
    }
    // Recorded before it is written: a write that stops halfway is put back too.
    if (before->type == fs::Type::Regular || before->type == fs::Type::NotExist) made.markerFiles.push_back(std::move(f));
    OSTREL_TRY(writeRegularFile(*made.marker, name, bytes));
  }
  return {};
}

Status FileStore::takeBack(const Creations& made) const {
  // The first failure; every step after it that could leave the tree
  // reading as complete is skipped.
  std::optional<errors::Error> failed;
  auto note = [&](Status st) {
    if (!st && !errors::Is(st.error(), fs::ErrNotExist) && !failed) failed = st.error();
  };
  auto putBack = [&](const MarkerFile& f) -> Status {
    if (f.old) return writeRegularFile(*made.marker, f.name, *f.old);
    return made.marker->Remove(f.name);
  };
  if (made.marker) {
    for (const std::string& tmp : made.staged) note(made.marker->Remove(tmp));
  }
  for (auto it = made.categoryDirs.rbegin(); it != made.categoryDirs.rend(); ++it) note(made.root->RemoveDir(*it));
  for (const MarkerFile& f : made.markerFiles) {
    if (f.name != kPullMarker) note(putBack(f));
  }
  // The marker goes last, once everything else it guards is back as it was:
  // a tree without it reads as complete. One that stood before stays.
  for (const MarkerFile& f : made.markerFiles) {
    if (f.name == kPullMarker && (f.old || !failed)) note(putBack(f));
  }
  if (!failed && made.markerDir) note(made.root->RemoveDir(kMarkerDirName));
  for (auto it = made.rootDirs.rbegin(); !failed && it != made.rootDirs.rend(); ++it) note(fs_->Remove(*it));
  if (failed) return errors::Fail(*failed);
  return {};
}

Status FileStore::endWrite(fs::Dir& marker) const {
  auto st = marker.Remove(kPullMarker);
  if (!st && !errors::Is(st.error(), fs::ErrNotExist)) {
    return errors::Fail(errors::Errorf("clear pull marker: %w", st.error()));
  }
  return {};
}

void FileStore::stagingCleanup(fs::Dir& marker) const {
  auto entries = marker.ReadDir();
  if (!entries) return;
  for (const fs::DirEntry& e : *entries) {
    if (e.name.starts_with(kStagingPrefix)) (void)marker.Remove(e.name);
  }
}

Result<std::string> FileStore::stageFile(fs::Dir& marker, std::string_view bytes) const {
  OSTREL_TRY_ASSIGN(const auto f, marker.CreateTemp("tmp-*"));
  fs::File& file = *f;
  const std::string name = fs::Base(file.Name());
  auto discard = [&](const errors::Error& err) {
    (void)file.Close();
    (void)marker.Remove(name);
    return errors::Fail(err);
  };
  // Exactly 600 whatever the umask, so every resource file ends up private.
  if (auto st = file.Chmod(0600); !st) return discard(st.error());
  if (auto st = file.Write(bytes); !st) return discard(st.error());
  if (auto st = file.Close(); !st) return discard(st.error());
  return name;
}

Status FileStore::writePlanned(const domain::ResourceSet& set, std::vector<CategoryFiles>& plans,
                               Creations& made) const {
  for (CategoryFiles& plan : plans) {
    if (plan.held) continue;
    // Recorded first: a creation that stops halfway has made it.
    made.categoryDirs.push_back(plan.category);
    auto held = made.root->OpenBelow(plan.category, 0750);
    if (!held) return errors::Fail(heldFailure(*fs_, plan.dir, "mkdir", held.error()));
    plan.held = std::move(*held);
  }
  fs::Dir& marker = *made.marker;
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
      if (unchanged(*files.held, f.name, *text)) continue;
      auto tmp = stageFile(marker, *text);
      if (!tmp) return errors::Fail(errors::Errorf("stage file: %w", tmp.error()));
      made.staged.push_back(std::move(*tmp));
      staged.push_back(Staged{&files, &f});
    }
    return {};
  });
  if (!st) return st;
  made.checked = true;
  for (std::size_t i = 0; i < staged.size(); ++i) {
    const Staged& s = staged[i];
    if (auto renamed = marker.RenameInto(made.staged[i], *s.plan->held, s.file->name); !renamed) {
      return errors::Fail(errors::Errorf("write %s: %w", s.file->name, renamed.error()));
    }
  }
  // Pruning lists whole directories: let the staging records go first.
  std::vector<Staged>().swap(staged);
  std::vector<std::string>().swap(made.staged);
  for (const CategoryFiles& p : plans) {
    OSTREL_TRY(keepMarker(p));
  }
  for (const CategoryFiles& p : plans) {
    OSTREL_TRY(prune(p));
  }
  return endWrite(marker);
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
  // Each category directory is held open from its check to the end of the
  // save: everything later happens in the directory that was checked.
  Creations made;
  for (CategoryFiles& plan : plans) {
    if (auto st = holdCategory(*fs_, root_, plan, made); !st) return refuse(st.error());
    if (auto st = adoptExistingNames(plan); !st) return refuse(st.error());
  }

  // Rendering every text before the first change would hold them all at
  // once; instead what the save makes is recorded, and taken back when a file
  // turns out to be unwritable.
  Status begun = beginWrite(made);
  Status result = begun ? writePlanned(set, plans, made) : begun;
  if (!result && !made.checked && !made.refused) {
    if (auto st = firstContentFailure(set); !st) {
      made.refused = true;
      // The refusal comes first; a failure of the disk met on the way is not
      // hidden behind it.
      result = isLayoutRefusal(result.error()) ? st
                                               : errors::Fail(errors::Errorf("%w; also: %w", st.error(), result.error()));
    }
  }
  // A refused set is taken back, and so is a save that failed while it
  // began: nothing of it reached the category directories yet.
  if (made.refused || !begun) {
    if (auto st = takeBack(made); !st) {
      return errors::Fail(errors::Errorf("%w; taking the pull back failed, so it stays marked as interrupted: %w",
                                         result.error(), st.error()));
    }
    return result;
  }
  // Also clears staging files that an earlier, killed save left behind.
  stagingCleanup(*made.marker);
  return result;
}

}  // namespace ostrel::store
