// Internals of the store shared by its reading and writing halves (and its
// tests): the layout checks, display paths and the naming of files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "entities/entities.h"
#include "internal/errors/errors.h"
#include "internal/platform/fs/fs.h"

namespace ostrel::store {

inline constexpr std::string_view kYAMLExt = ".yaml";
inline constexpr std::string_view kMarkerDirName = ".ostrelctl";
inline constexpr std::string_view kPullMarker = "pull-incomplete";
inline constexpr std::string_view kGitKeep = ".gitkeep";
inline constexpr std::string_view kStagingPrefix = "tmp-";

// Classifies a managed directory without following a final link: whether it
// exists; a link, an irregular entry or a non-directory is an error.
errors::Result<bool> managedDirState(platform::fs::FileSystem& fs, const std::string& path);

// The names of the resource files of a category directory, in name order;
// the first entry that breaks the layout rules is the error. A missing
// directory lists nothing.
errors::Result<std::vector<std::string>> yamlFiles(platform::fs::FileSystem& fs, const std::string& dir);
// The same of a held directory, named by its path.
errors::Result<std::vector<std::string>> yamlFiles(platform::fs::Dir& dir);

// "boundaries/no-exfil.yaml": the directory's last element and the file's name.
std::string displayPath(std::string_view dir, std::string_view path);

// The content rules of one resource file as every read applies them: a
// single YAML document, a strict decode through the YAML conversions, the
// required members, an identity (whether it is the expected one is the
// caller's); the error is the cause alone, without the file's name. A pull
// applies the same rules to each file before it writes any.
errors::Status ReadResourceFile(std::string_view bytes, entities::Boundary& out);
errors::Status ReadResourceFile(std::string_view bytes, entities::Taint& out);
errors::Status ReadResourceFile(std::string_view bytes, entities::Variable& out);

// Writes a small file of a held directory in place, refusing to write
// through a link or over anything that is not a regular file.
errors::Status writeRegularFile(platform::fs::Dir& dir, std::string_view name, std::string_view bytes);

// Lower case as far as file-name matching needs it: ASCII letters, and the
// two characters outside ASCII whose lower case is an ASCII letter.
std::string lowerName(std::string_view s);

// A readable, collision-resistant file base name for any id.
std::string slug(std::string_view id);
// The id itself when it is a portable file name, otherwise its slug.
std::string fileBaseName(std::string_view id);
// The indices of names that share a lower-cased name, one group per such
// name in the order of the lower-cased names, each group's indices
// ascending; a name no other shares is in no group.
std::vector<std::vector<std::size_t>> sharedFoldedNames(const std::vector<std::string>& names);
// The base file name of each key of one category (keys in byte order, as a
// map holds them; names in the same order), or the collision error.
errors::Result<std::vector<std::string>> fileBaseNames(std::string_view category,
                                                       const std::vector<std::string_view>& keys);

}  // namespace ostrel::store
