// The working-directory tree of resource files: boundaries/, taints/ and
// variables/ with one YAML file per resource, and the .ostrelctl/ marker
// directory. Reading refuses anything a pull would not have written;
// writing stages every file and guards the tree with a marker so that an
// interrupted pull never leaves a tree that reads as complete.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "entities/entities.h"
#include "internal/domain/domain.h"
#include "internal/errors/errors.h"
#include "internal/platform/context/context.h"
#include "internal/platform/fs/fs.h"

namespace ostrel::store {

struct CategoryFiles;
struct Creations;

using errors::Result;
using errors::Status;

extern const errors::Error ErrStoreNotInitialized;  // "store: working directory is not initialized"
extern const errors::Error ErrUnsafeManagedPath;    // "store: unsafe managed path"
extern const errors::Error ErrUnsupportedLayout;    // "store: unsupported resource layout"
extern const errors::Error ErrPullInterrupted;      // "store: previous pull was interrupted; local data may be incomplete"
// "store: invalid resource content": the value of the content rules, which
// a pull's check of the account's resources wraps too.
inline const errors::Error& ErrInvalidContent = entities::ErrInvalidContent;

class FileStore {
 public:
  // root: the working directory exactly as the settings give it; the first
  // element of every path. Every file operation goes through fs.
  explicit FileStore(std::string root, platform::fs::FileSystem& fs = platform::fs::OS());

  // Reads and checks the whole tree; nothing is cached. On error the set is
  // empty. Files are read on up to 4 threads for a large tree, none of which
  // outlives the call; the outcome is that of reading them one by one in
  // order. A cancelled context stops the load before its next file.
  Result<domain::ResourceSet> Load(const platform::context::Context& ctx) const;
  // Load, with the set's manifest built from hashes taken as each file is read.
  Result<domain::HashedSet> LoadHashed(const platform::context::Context& ctx) const;

  // The threads a load reads with; 0 (the default) chooses by the tree's
  // size and the processors the process may use.
  FileStore WithLoadWorkers(std::size_t n) const {
    FileStore s = *this;
    s.workers_ = n;
    return s;
  }

  // Replaces the three category directories with a pulled set.
  Status Save(const platform::context::Context& ctx, const domain::ResourceSet& set) const;

  const std::string& Root() const { return root_; }

 private:
  std::string dir(std::string_view category) const;
  std::string markerDir() const;
  std::string markerPath(std::string_view name) const;
  Status checkPullComplete() const;
  Status requireInitialized() const;
  Status beginWrite(Creations& made) const;
  Status takeBack(const Creations& made) const;
  Status endWrite(platform::fs::Dir& marker) const;
  void stagingCleanup(platform::fs::Dir& marker) const;
  // Stages bytes in the marker directory; the staging file's name.
  Result<std::string> stageFile(platform::fs::Dir& marker, std::string_view bytes) const;
  // Steps of a save once the marker is written: directories, checking and
  // staging, renames, .gitkeep, pruning and the marker's removal.
  Status writePlanned(const domain::ResourceSet& set, std::vector<CategoryFiles>& plans, Creations& made) const;

  enum class Hashing { No, Yes };
  Result<domain::HashedSet> load(const platform::context::Context& ctx, Hashing hashing) const;

  std::string root_;
  platform::fs::FileSystem* fs_;
  std::size_t workers_ = 0;
};

// A store for the working directory; checks nothing.
FileStore New(std::string root);
FileStore New(std::string root, platform::fs::FileSystem& fs);

}  // namespace ostrel::store
