// File-system access written once: OS error texts as a person reads them
// ("open x: no such file or directory"), path joining and cleaning, reads,
// and the staged writes that replace a file only when it is complete.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.h"

namespace ostrel::platform::fs {

using errors::Result;
using errors::Status;

// Sentinels for the common errno classes; a PathError wraps the matching one.
extern const errors::Error ErrNotExist;    // "file does not exist"
extern const errors::Error ErrExist;       // "file already exists"
extern const errors::Error ErrPermission;  // "permission denied"
// A capped read met a larger file.
extern const errors::Error ErrTooLarge;  // "file too large"

// The C library's text for errno in lower case, e.g. "no such file or directory".
std::string ErrnoText(int err);

// What a PathError carries besides its text, found with errors::As.
struct PathErrorInfo {
  std::string Op;
  std::string Path;
  int Errno = 0;
};

// "<op> <path>: <errno text>", wrapping ErrNotExist/ErrExist/ErrPermission when it applies.
errors::Error PathError(std::string_view op, std::string_view path, int err);
// "<op> <from> <to>: <errno text>" for operations on two paths (rename).
errors::Error LinkError(std::string_view op, std::string_view from, std::string_view to, int err);

// The errno a PathError or LinkError was made from, anywhere in err's chain; 0 when none.
int ErrnoOf(const errors::Error& err);

// Lexical path cleaning as a person expects: "a//b/../c/" -> "a/c", "" -> ".".
std::string Clean(std::string_view path);
// Joins non-empty elements with "/" and cleans the result ("." + "x" -> "x");
// no non-empty element gives "".
std::string Join(std::initializer_list<std::string_view> parts);
// The last element of a path ("a/b/" -> "b", "" -> ".").
std::string Base(std::string_view path);

// Whether a final symbolic link is followed when a file is opened.
enum class Follow { Yes, No };

// No cap on a read.
inline constexpr std::size_t kNoLimit = SIZE_MAX;

// What a read refused for its size carries, found with errors::As.
struct TooLargeInfo {
  // The size of the open file, or max + 1 when it grew past max while read.
  std::uint64_t Size = 0;
};

// The whole file. With Follow::No a symbolic link is refused ("too many
// levels of symbolic links") and so is anything that is not a regular file,
// so that an entry swapped between a check and the read cannot redirect it
// or block it (a FIFO). A file of more than max bytes is refused ("read
// <path>: file is larger than <max> bytes", wrapping ErrTooLarge) from the
// open file's size before anything is read; at most max + 1 bytes are ever
// read, so a file that grows, or reports no size, is refused as well.
Result<std::string> ReadFile(const std::string& path);
Result<std::string> ReadFile(const std::string& path, Follow links, std::size_t max = kNoLimit);

// The path made absolute against the current directory, cleaned; an error
// only when the current directory cannot be found ("getwd: ...").
Result<std::string> Abs(std::string_view path);

// Irregular is a type some platforms report for entries they cannot classify
// (reparse points); POSIX systems report pipes, sockets and devices as Other.
enum class Type { NotExist, Regular, Directory, Symlink, Irregular, Other };
// lstat: the entry itself, links not followed. NotExist is not an error.
Result<Type> Lstat(const std::string& path);
// The permission bits of the entry itself (links not followed).
Result<mode_t> Perm(const std::string& path);

struct DirEntry {
  std::string name;
  Type type = Type::Other;  // of the entry itself, links not followed
};
// The entries of a directory except "." and "..", sorted by name byte-wise.
Result<std::vector<DirEntry>> ReadDir(const std::string& path);

// Creates a directory and its missing parents with perm (before the umask).
// An existing directory is fine; an existing non-directory is "not a directory".
Status MkdirAll(const std::string& path, mode_t perm);

// Writes a small file in place: created with perm (before the umask) or
// truncated, never through a final symbolic link.
Status WriteFile(const std::string& path, std::string_view data, mode_t perm);

// Replaces `to` with `from` atomically.
Status Rename(const std::string& from, const std::string& to);
// Removes a file or an empty directory.
Status Remove(const std::string& path);

// An open file that is closed when it goes out of scope.
class File {
 public:
  virtual ~File() = default;
  // The path the file was opened or created under.
  virtual const std::string& Name() const = 0;
  // Sets the permission bits exactly (no umask).
  virtual Status Chmod(mode_t perm) = 0;
  // Writes all of data (retrying short writes).
  virtual Status Write(std::string_view data) = 0;
  // Closes the file; a second call is a no-op.
  virtual Status Close() = 0;
};

// Creates a new file in dir whose name is pattern with its last "*" replaced
// by a random suffix (appended when there is no "*"), with O_EXCL and bits
// 600, retrying on a name clash.
Result<std::unique_ptr<File>> CreateTemp(const std::string& dir, std::string_view pattern);

// What lstat tells of one entry.
struct EntryInfo {
  Type type = Type::NotExist;
  mode_t perm = 0;  // permission bits
};

// A directory held open, so that what is done in it cannot be redirected by
// a symbolic link that replaces one of its components afterwards: files are
// staged, renamed, read, written and removed in it by name, and directories
// below it are opened one component at a time without following links.
// Error texts name the directory's path joined with the name.
class Dir {
 public:
  virtual ~Dir() = default;
  // The path the directory was opened under; error texts join names to it.
  virtual const std::string& Name() const = 0;
  // The directory rel below this one ("a/b", relative, no ".." segment),
  // each missing component created with perm (before the umask). A symbolic
  // link at any component is refused: "open <path>: too many levels of
  // symbolic links" (ELOOP), even where it names a directory.
  virtual Result<std::unique_ptr<Dir>> OpenBelow(std::string_view rel, mode_t perm) = 0;
  // As OpenBelow, but nothing is created: a missing component is ErrNotExist.
  virtual Result<std::unique_ptr<Dir>> Open(std::string_view rel) = 0;
  // The entries, as ReadDir lists them.
  virtual Result<std::vector<DirEntry>> ReadDir() = 0;
  // The entry `name` itself, links not followed; NotExist is not an error.
  virtual Result<EntryInfo> Lstat(std::string_view name) = 0;
  // The file `name`, as ReadFile(path, Follow::No, max) reads it.
  virtual Result<std::string> ReadFile(std::string_view name, std::size_t max) = 0;
  // The file `name`, as WriteFile writes it: in place, never through a link.
  virtual Status WriteFile(std::string_view name, std::string_view data, mode_t perm) = 0;
  // As CreateTemp, in this directory; the file's Name() is the joined path.
  virtual Result<std::unique_ptr<File>> CreateTemp(std::string_view pattern) = 0;
  // Replaces the entry `to` with the entry `from`, both names in this
  // directory; a link at `to` is replaced, not followed.
  virtual Status Rename(std::string_view from, std::string_view to) = 0;
  // Replaces the entry `to` of the held directory `into` with the entry
  // `from` of this one; `into` comes from the same file system as this one.
  virtual Status RenameInto(std::string_view from, Dir& into, std::string_view to) = 0;
  // Removes the file `name` of this directory.
  virtual Status Remove(std::string_view name) = 0;
  // Removes the empty directory `name` of this directory.
  virtual Status RemoveDir(std::string_view name) = 0;
};

// Opens path as a directory; links on the way to it are followed, as the
// caller trusts it. One this user may search but not read is held all the
// same (only listing it then fails).
Result<std::unique_ptr<Dir>> OpenDir(const std::string& path);

// What creating an entry in the directory at path will meet, asked before
// anything is created: "access <path>: <errno text>" when this user may not
// create entries there (no search or write permission, a read-only file
// system, not a directory; links followed), else the longest name that
// directory takes.
Result<std::size_t> WritableDir(const std::string& path);

// Reads the files of one directory by name, each into a buffer that the
// caller reuses, with ReadFile's rules and error texts (which name the
// directory joined with the name). Safe to use from several threads at once
// when the file system's ReadFile is.
class FileReader {
 public:
  virtual ~FileReader() = default;
  // Replaces out's content with the file's; out keeps its capacity.
  virtual Status ReadInto(const std::string& name, Follow links, std::size_t max, std::string& out) = 0;
};

// The file-system operations that staged writes go through, so that tests
// can fail or stall any single step.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual Result<Type> Lstat(const std::string& path) = 0;
  virtual Result<mode_t> Perm(const std::string& path) = 0;
  virtual Result<std::vector<DirEntry>> ReadDir(const std::string& path) = 0;
  virtual Result<std::string> ReadFile(const std::string& path, Follow links, std::size_t max = kNoLimit) = 0;
  virtual Status MkdirAll(const std::string& path, mode_t perm) = 0;
  virtual Status WriteFile(const std::string& path, std::string_view data, mode_t perm) = 0;
  virtual Result<std::unique_ptr<File>> CreateTemp(const std::string& dir, std::string_view pattern) = 0;
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  virtual Status Remove(const std::string& path) = 0;
  // The real directory unless a wrapper overrides it: only the writers that
  // need a held directory use it, so the other fakes need not.
  virtual Result<std::unique_ptr<Dir>> OpenDir(const std::string& path) { return fs::OpenDir(path); }
  // The real answer unless a wrapper overrides it, like OpenDir.
  virtual Result<std::size_t> WritableDir(const std::string& path) { return fs::WritableDir(path); }
  // A reader of dir's files. By default each read goes through ReadFile with
  // the joined path, so that a wrapper sees (and may fail) every one; the real
  // file system holds the directory open and reads relative to it.
  virtual std::unique_ptr<FileReader> OpenReader(const std::string& dir);
};

// The real file system (the free functions above).
FileSystem& OS();

}  // namespace ostrel::platform::fs
