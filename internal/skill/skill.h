// The skill installer: fetches the account's authoring skill through a
// bundle source, confines every bundle path to the skill directory, refuses
// to overwrite files the user edited since the last install (unless forced),
// writes the files and the install marker, prunes files the bundle dropped,
// and keeps the skill directory out of the repository through .gitignore.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/domain.h"
#include "internal/errors/errors.h"
#include "internal/platform/context/context.h"
#include "internal/platform/fs/fs.h"
#include "internal/platform/log/log.h"

namespace ostrel::skill {

using errors::Result;
using errors::Status;
using platform::context::Context;

extern const errors::Error ErrUnsafeBundlePath;  // "skill: unsafe bundle path"
extern const errors::Error ErrEditedLocally;     // "skill: file was edited locally"

inline constexpr std::string_view kSkillName = "boundaries-authoring";
inline constexpr std::string_view kSkillsDir = ".claude/skills";
inline constexpr std::string_view kMarkerName = ".ostrelctl-skill.json";

// The skill as served: relative "/"-separated paths to their bytes.
struct Bundle {
  std::string Origin;  // "api" for a bundle read from the account service
  std::string Version;
  std::map<std::string, std::string> Files;
};

// Where the installer gets its bundle.
class Source {
 public:
  virtual ~Source() = default;
  virtual Result<skill::Bundle> Bundle(const Context& ctx) = 0;
};

// What the bundle source needs of the account service.
class Remote {
 public:
  virtual ~Remote() = default;
  virtual Result<domain::Skill> Skill(const Context& ctx) = 0;
};

// The bundle source over the account service.
class remoteSource : public Source {
 public:
  remoteSource(std::shared_ptr<Remote> remote, std::shared_ptr<platform::log::Logger> log)
      : remote_(std::move(remote)), log_(std::move(log)) {}
  Result<skill::Bundle> Bundle(const Context& ctx) override;

 private:
  std::shared_ptr<Remote> remote_;
  std::shared_ptr<platform::log::Logger> log_;
};

// Refuses a missing logger ("skill: logger is required") or remote.
Result<std::shared_ptr<Source>> NewRemote(std::shared_ptr<Remote> remote, std::shared_ptr<platform::log::Logger> log);

// The outcome of one install.
struct InstallResult {
  std::string Path;  // the skill directory as joined from the working directory, not made absolute
  std::string Origin;
  std::string Version;
  std::vector<std::string> Written;      // every bundle path, sorted
  std::vector<std::string> Overwritten;  // locally edited files replaced because of force, sorted
  std::vector<std::string> Removed;      // files the bundle dropped that were deleted, sorted
  std::string IgnoreFile;                // absolute .gitignore that received the entry; empty when none did
  std::string IgnoreEntry;               // the line appended; empty likewise
  errors::Error IgnoreErr;               // why .gitignore could not be updated; the install still stands
};

// Installs or refreshes the skill under dir, which is created when it does
// not exist yet. Every spelling of one bundle path ("a//b.md", "a/./b.md/")
// names one file, listed and recorded in the marker under its one name.
// Every refusal (an unsafe path, local edits without force, a path the write
// could not take: a name too long, something else in the way, a directory
// this user cannot write in) comes before anything is written. The context
// only bounds the bundle fetch; local file work is not interrupted.
Result<InstallResult> Install(const Context& ctx, const std::string& dir, Source& source, bool force);
// The same through a given file system, so that any file operation can be failed in tests.
Result<InstallResult> Install(const Context& ctx, const std::string& dir, Source& source, bool force,
                              platform::fs::FileSystem& files);

// ---- building blocks, exposed for tests ----

// "sha256:" and the 64 lower-case hex digits of data's SHA-256.
std::string sum(std::string_view data);

// The absolute file path of a bundle path under the absolute skill directory,
// refused (ErrUnsafeBundlePath) when it is empty, ".", absolute, holds NUL,
// has a ".." segment, leaves the directory, or claims the marker's name in
// any spelling ("./.ostrelctl-skill.json", ".OSTRELCTL-SKILL.JSON/x").
Result<std::string> resolve(const std::string& base, const std::string& rel);

// Refuses (ErrUnsafeBundlePath) a symbolic link at any component of target
// below root; root itself is not examined, and a missing component ends the walk.
Status checkNoSymlink(platform::fs::FileSystem& files, const std::string& target, const std::string& root);

// The nearest directory from dir upwards holding a ".git" entry of any kind.
std::optional<std::string> gitRoot(platform::fs::FileSystem& files, const std::string& dir);

// A path as a .gitignore pattern that matches only itself: \ ! # * ? [ ] escaped.
std::string escapeIgnore(std::string_view path);

// Adds the skill directory to the .gitignore of the repository holding the
// working directory (or of the working directory); returns the file and the
// line written, both empty when the entry was already there.
struct ignoreOutcome {
  std::string file;
  std::string entry;
};
Result<ignoreOutcome> ignoreSkillDir(platform::fs::FileSystem& files, const std::string& absWorkDir,
                                     const std::string& absSkillDir);

// Replaces path with data through a tmp-* file in its directory, leaving it with exactly mode.
Status writeFileMode(platform::fs::FileSystem& files, const std::string& path, std::string_view data, mode_t mode);

}  // namespace ostrel::skill
