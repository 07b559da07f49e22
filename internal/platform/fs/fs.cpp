#include "internal/platform/fs/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>

#include "internal/platform/text/text.h"

namespace ostrel::platform::fs {

const errors::Error ErrNotExist = errors::New("file does not exist");
const errors::Error ErrExist = errors::New("file already exists");
const errors::Error ErrPermission = errors::New("permission denied");
const errors::Error ErrTooLarge = errors::New("file too large");

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU variant returns a pointer that may or may not be buf.
  return text::LowerFirstLetter(strerror_r(err, buf, sizeof buf));
}

namespace {

std::vector<errors::Error> sentinelFor(int err) {
  switch (err) {
    case ENOENT:
      return {ErrNotExist};
    case EEXIST:
    case ENOTEMPTY:
      return {ErrExist};
    case EACCES:
    case EPERM:
      return {ErrPermission};
    default:
      return {};
  }
}

errors::Error opError(std::string text, std::string_view op, std::string_view path, int err) {
  return errors::WithPayload(std::move(text), sentinelFor(err),
                             PathErrorInfo{std::string(op), std::string(path), err});
}

// Reports a failure that has no errno of its own, in the same shape.
errors::Error plainPathError(std::string_view op, std::string_view path, std::string_view what) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(what);
  return errors::New(std::move(text));
}

}  // namespace

errors::Error PathError(std::string_view op, std::string_view path, int err) {
  std::string text;
  text.reserve(op.size() + path.size() + 40);
  text.append(op).append(" ").append(path).append(": ").append(ErrnoText(err));
  return opError(std::move(text), op, path, err);
}

errors::Error LinkError(std::string_view op, std::string_view from, std::string_view to, int err) {
  std::string text;
  text.append(op).append(" ").append(from).append(" ").append(to).append(": ").append(ErrnoText(err));
  return opError(std::move(text), op, from, err);
}

int ErrnoOf(const errors::Error& err) {
  const auto* info = errors::As<PathErrorInfo>(err);
  return info ? info->Errno : 0;
}

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  // dotdot: the length of out below which ".." cannot backtrack.
  std::size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (r < n && path[r] != '/') out.push_back(path[r++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(p);
  }
  if (joined.empty()) return "";
  return Clean(joined);
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const auto slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

namespace {

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

Type typeOfMode(mode_t m) {
  if (S_ISREG(m)) return Type::Regular;
  if (S_ISDIR(m)) return Type::Directory;
  if (S_ISLNK(m)) return Type::Symlink;
  return Type::Other;
}

Status writeAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    const ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(PathError("write", name, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(w));
  }
  return {};
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) { return ReadFile(path, Follow::Yes); }

namespace {

// Reads the file that openat(dirfd, name) opens into out, with ReadFile's
// rules; errors name dir joined with name (name alone when dir is empty). The
// buffer's capacity is kept, so a caller that reads many files allocates only
// for the largest.
Status readAt(int dirfd, const std::string& name, std::string_view dir, Follow links, std::size_t max,
              std::string& out) {
  // Built only for an error: the common case reads thousands of files.
  const auto path = [&] { return dir.empty() ? name : Join({dir, name}); };
  // O_NONBLOCK keeps open() from waiting on a FIFO; it is checked for below
  // and has no effect on regular files.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  if (links == Follow::No) flags |= O_NOFOLLOW;
  int fd;
  do {
    fd = ::openat(dirfd, name.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errors::Fail(PathError("open", path(), errno));
  FdCloser closer(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return errors::Fail(PathError("stat", path(), errno));
  if (links == Follow::No && !S_ISREG(st.st_mode)) {
    return errors::Fail(plainPathError("open", path(), "not a regular file"));
  }
  // Through a link too: a pipe or a device (/dev/zero) would hang the run or
  // never end. A directory is left to read(), which names it.
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISSOCK(st.st_mode)) {
    return errors::Fail(plainPathError("open", path(), "not a regular file"));
  }
  auto tooLarge = [&](std::uint64_t size) {
    return errors::Fail(errors::WithPayload(errors::Sprintf("read %s: file is larger than %d bytes", path(),
                                                            static_cast<unsigned long long>(max)),
                                            {ErrTooLarge}, TooLargeInfo{size}));
  };
  const auto size = static_cast<std::uint64_t>(st.st_size > 0 ? st.st_size : 0);
  // Only a regular file's size is its content's; a directory is left to read().
  if (S_ISREG(st.st_mode) && size > max) return tooLarge(size);
  // Never more than max + 1 bytes: that one byte more is enough to know.
  const std::size_t limit = max == kNoLimit ? kNoLimit : max + 1;
  out.resize(std::min<std::size_t>(size > 0 ? size + 1 : 4096, limit));
  std::size_t len = 0;
  for (;;) {
    if (len == out.size()) {
      if (len == limit) break;
      out.resize(out.size() > limit / 2 ? limit : out.size() * 2);
    }
    const ssize_t r = ::read(fd, out.data() + len, out.size() - len);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(PathError("read", path(), errno));
    }
    if (r == 0) break;
    len += static_cast<std::size_t>(r);
  }
  if (len > max) return tooLarge(len);
  out.resize(len);
  return {};
}

// A directory held open for reading its files by name.
class OSFileReader : public FileReader {
 public:
  OSFileReader(int fd, std::string dir) : fd_(fd), closer_(fd), dir_(std::move(dir)) {}
  Status ReadInto(const std::string& name, Follow links, std::size_t max, std::string& out) override {
    return readAt(fd_, name, dir_, links, max, out);
  }

 private:
  int fd_;
  FdCloser closer_;
  std::string dir_;
};

// Reads through the file system's ReadFile, path by path.
class PathFileReader : public FileReader {
 public:
  PathFileReader(FileSystem& fsys, std::string dir) : fs_(fsys), dir_(std::move(dir)) {}
  Status ReadInto(const std::string& name, Follow links, std::size_t max, std::string& out) override {
    OSTREL_TRY_ASSIGN(out, fs_.ReadFile(Join({dir_, name}), links, max));
    return {};
  }

 private:
  FileSystem& fs_;
  std::string dir_;
};

}  // namespace

std::unique_ptr<FileReader> FileSystem::OpenReader(const std::string& dir) {
  return std::make_unique<PathFileReader>(*this, dir);
}

Result<std::string> ReadFile(const std::string& path, Follow links, std::size_t max) {
  std::string out;
  OSTREL_TRY(readAt(AT_FDCWD, path, "", links, max, out));
  return out;
}

Result<std::string> Abs(std::string_view path) {
  if (!path.empty() && path.front() == '/') return Clean(path);
  std::string cwd(PATH_MAX, '\0');
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    return errors::Fail(errors::Errorf("getwd: %s", ErrnoText(errno)));
  }
  cwd.resize(cwd.find('\0'));
  return Join({cwd, path});
}

Result<Type> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Type::NotExist;
    return errors::Fail(PathError("lstat", path, errno));
  }
  return typeOfMode(st.st_mode);
}

Result<mode_t> Perm(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errors::Fail(PathError("lstat", path, errno));
  return static_cast<mode_t>(st.st_mode & 07777);
}

namespace {

// A descriptor of the directory at path, links on the way followed.
Result<int> openDirectory(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errors::Fail(PathError("open", path, errno));
  return fd;
}

}  // namespace

namespace {

// The entries of the directory open as fd (taken over and closed), sorted;
// errors name path.
Result<std::vector<DirEntry>> listDirectory(int fd, const std::string& path) {
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int e = errno;
    ::close(fd);
    return errors::Fail(PathError("open", path, e));
  }
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (!d) {
      if (errno != 0) {
        const int e = errno;
        ::closedir(dir);
        return errors::Fail(PathError("readdirent", path, e));
      }
      break;
    }
    const char* name = d->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    DirEntry e;
    e.name = name;
    switch (d->d_type) {
      case DT_REG: e.type = Type::Regular; break;
      case DT_DIR: e.type = Type::Directory; break;
      case DT_LNK: e.type = Type::Symlink; break;
      case DT_UNKNOWN: {
        struct stat st;
        if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          const int err = errno;
          if (err == ENOENT) continue;  // removed while listing
          ::closedir(dir);
          return errors::Fail(PathError("lstat", Join({path, e.name}), err));
        }
        e.type = typeOfMode(st.st_mode);
        break;
      }
      default: e.type = Type::Other; break;
    }
    out.push_back(std::move(e));
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// Writes the file that openat(dirfd, name) creates or truncates; errors name path.
Status writeAt(int dirfd, const char* name, const std::string& path, std::string_view data, mode_t perm) {
  int fd;
  do {
    fd = ::openat(dirfd, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, perm);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errors::Fail(PathError("open", path, errno));
  Status st = writeAll(fd, data, path);
  if (::close(fd) != 0 && st) return errors::Fail(PathError("close", path, errno));
  return st;
}

}  // namespace

Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  OSTREL_TRY_ASSIGN(const int fd, openDirectory(path));
  return listDirectory(fd, path);
}

Status MkdirAll(const std::string& path, mode_t perm) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return errors::Fail(PathError("mkdir", path, ENOTDIR));
  }
  // Create the parent first.
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const auto slash = p.rfind('/');
  if (slash != std::string_view::npos && slash > 0) {
    OSTREL_TRY(MkdirAll(std::string(p.substr(0, slash)), perm));
  }
  if (::mkdir(path.c_str(), perm) != 0) {
    const int e = errno;
    // Someone else may have made it in the meantime.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return errors::Fail(PathError("mkdir", path, e));
  }
  return {};
}

Status WriteFile(const std::string& path, std::string_view data, mode_t perm) {
  return writeAt(AT_FDCWD, path.c_str(), path, data, perm);
}

Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errors::Fail(LinkError("rename", from, to, errno));
  return {};
}

Status Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int e = errno;
  if (e == EISDIR) {
    if (::rmdir(path.c_str()) == 0) return {};
    e = errno;
  }
  return errors::Fail(PathError("remove", path, e));
}

namespace {

class PosixFile : public File {
 public:
  PosixFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& Name() const override { return name_; }
  Status Chmod(mode_t perm) override {
    if (fd_ < 0) return errors::Fail(PathError("chmod", name_, EBADF));
    if (::fchmod(fd_, perm) != 0) return errors::Fail(PathError("chmod", name_, errno));
    return {};
  }
  Status Write(std::string_view data) override {
    if (fd_ < 0) return errors::Fail(PathError("write", name_, EBADF));
    return writeAll(fd_, data, name_);
  }
  Status Close() override {
    if (fd_ < 0) return {};
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return errors::Fail(PathError("close", name_, errno));
    return {};
  }

 private:
  int fd_;
  std::string name_;
};

std::uint32_t randomSuffix() {
  // Seeded per process (and re-seeded in a forked child through the pid),
  // so concurrent writers rarely clash; O_EXCL settles any clash.
  thread_local std::mt19937 gen;
  thread_local pid_t seededFor = 0;
  if (seededFor != ::getpid()) {
    std::random_device rd;
    const auto now = static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::seed_seq seq{rd(), rd(), static_cast<std::uint32_t>(::getpid()), now};
    gen.seed(seq);
    seededFor = ::getpid();
  }
  return static_cast<std::uint32_t>(gen());
}

}  // namespace

namespace {

// Creates the temporary file in dir, through dirfd when it is a held
// directory (AT_FDCWD: dir is a path).
Result<std::unique_ptr<File>> createTemp(int dirfd, const std::string& dir, std::string_view pattern) {
  std::string_view prefix = pattern;
  std::string_view suffix;
  if (const auto star = pattern.rfind('*'); star != std::string_view::npos) {
    prefix = pattern.substr(0, star);
    suffix = pattern.substr(star + 1);
  }
  const std::string base = dir.empty() ? std::string() : dir + "/";
  for (int attempt = 0;; ++attempt) {
    std::string leaf(prefix);
    leaf.append(std::to_string(randomSuffix())).append(suffix);
    std::string name = base + leaf;
    const char* at = dirfd == AT_FDCWD ? name.c_str() : leaf.c_str();
    const int fd = ::openat(dirfd, at, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return std::unique_ptr<File>(new PosixFile(fd, std::move(name)));
    const int e = errno;
    if (e == EINTR || (e == EEXIST && attempt < 10000)) continue;
    return errors::Fail(PathError("open", name, e));
  }
}

class PosixDir : public Dir {
 public:
  PosixDir(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~PosixDir() override { ::close(fd_); }
  PosixDir(const PosixDir&) = delete;
  PosixDir& operator=(const PosixDir&) = delete;

  const std::string& Name() const override { return name_; }

  Result<std::unique_ptr<Dir>> OpenBelow(std::string_view rel, mode_t perm) override { return walk(rel, perm); }

  Result<std::unique_ptr<Dir>> Open(std::string_view rel) override { return walk(rel, std::nullopt); }

  Result<std::vector<DirEntry>> ReadDir() override {
    // A description of its own, so the listing starts at the first entry
    // whatever was listed through this one before.
    int fd;
    do {
      fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errors::Fail(PathError("open", name_, errno));
    return listDirectory(fd, name_);
  }

  Result<EntryInfo> Lstat(std::string_view name) override {
    const std::string n(name);
    struct stat st;
    if (::fstatat(fd_, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return EntryInfo{};
      return errors::Fail(PathError("lstat", Join({name_, n}), errno));
    }
    return EntryInfo{typeOfMode(st.st_mode), static_cast<mode_t>(st.st_mode & 07777)};
  }

  Result<std::string> ReadFile(std::string_view name, std::size_t max) override {
    std::string out;
    OSTREL_TRY(readAt(fd_, std::string(name), name_, Follow::No, max, out));
    return out;
  }

  Status WriteFile(std::string_view name, std::string_view data, mode_t perm) override {
    const std::string n(name);
    return writeAt(fd_, n.c_str(), Join({name_, n}), data, perm);
  }

  Result<std::unique_ptr<File>> CreateTemp(std::string_view pattern) override {
    return createTemp(fd_, name_, pattern);
  }

  Status Rename(std::string_view from, std::string_view to) override { return RenameInto(from, *this, to); }

  Status RenameInto(std::string_view from, Dir& into, std::string_view to) override {
    const std::string f(from), t(to);
    auto* dest = dynamic_cast<PosixDir*>(&into);
    const int err = !dest ? EXDEV : ::renameat(fd_, f.c_str(), dest->fd_, t.c_str()) != 0 ? errno : 0;
    if (err != 0) return errors::Fail(LinkError("rename", Join({name_, f}), Join({into.Name(), t}), err));
    return {};
  }

  Status Remove(std::string_view name) override { return unlink(name, 0); }

  Status RemoveDir(std::string_view name) override { return unlink(name, AT_REMOVEDIR); }

 private:
  Status unlink(std::string_view name, int flags) {
    const std::string n(name);
    if (::unlinkat(fd_, n.c_str(), flags) != 0) return errors::Fail(PathError("remove", Join({name_, n}), errno));
    return {};
  }

  // The directory rel below this one, one component at a time; missing
  // components are created with *perm, or refused without one.
  Result<std::unique_ptr<Dir>> walk(std::string_view rel, std::optional<mode_t> perm) {
    int cur = ::dup(fd_);
    if (cur < 0) return errors::Fail(PathError("open", name_, errno));
    std::string path = name_;
    while (!rel.empty()) {
      const auto slash = rel.find('/');
      const std::string part(rel.substr(0, slash));
      rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
      if (part.empty() || part == ".") continue;
      path = Join({path, part});
      if (part == "..") {
        ::close(cur);
        return errors::Fail(plainPathError("open", path, "not below " + name_));
      }
      auto next = openComponent(cur, part, path, perm);
      ::close(cur);
      if (!next) return errors::Fail(next.error());
      cur = *next;
    }
    return std::unique_ptr<Dir>(new PosixDir(cur, std::move(path)));
  }

  // One component below parent, created when missing and perm is given;
  // never through a link.
  static Result<int> openComponent(int parent, const std::string& part, const std::string& path,
                                   std::optional<mode_t> perm) {
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(parent, part.c_str(), kFlags);
    if (fd < 0 && errno == ENOENT && perm) {
      // Someone else may create it in the meantime; the open below decides.
      if (::mkdirat(parent, part.c_str(), *perm) != 0 && errno != EEXIST) {
        return errors::Fail(PathError("mkdir", path, errno));
      }
      fd = ::openat(parent, part.c_str(), kFlags);
    }
    if (fd >= 0) return fd;
    int e = errno;
    // With O_DIRECTORY a link reads as "not a directory"; name it for what it is.
    struct stat st;
    if (e == ENOTDIR && ::fstatat(parent, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      e = ELOOP;
    }
    return errors::Fail(PathError("open", path, e));
  }

  int fd_;
  std::string name_;
};

}  // namespace

Result<std::unique_ptr<File>> CreateTemp(const std::string& dir, std::string_view pattern) {
  return createTemp(AT_FDCWD, dir, pattern);
}

Result<std::unique_ptr<Dir>> OpenDir(const std::string& path) {
  auto fd = openDirectory(path);
  if (!fd && ErrnoOf(fd.error()) == EACCES) {
    // A directory this user may search and write in but not list is held by
    // its path alone: what is done in it by name needs no more, as the calls
    // on whole paths that holding it replaced needed no more.
    int held;
    do {
      held = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    } while (held < 0 && errno == EINTR);
    if (held >= 0) fd = held;
  }
  if (!fd) return errors::Fail(fd.error());
  return std::unique_ptr<Dir>(new PosixDir(*fd, path));
}

Result<std::size_t> WritableDir(const std::string& path) {
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return errors::Fail(PathError("access", path, errno));
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errors::Fail(PathError("access", path, errno));
  if (!S_ISDIR(st.st_mode)) return errors::Fail(PathError("access", path, ENOTDIR));
  // Unknown (-1 without errno) means no limit of its own below the usual one.
  const long max = ::pathconf(path.c_str(), _PC_NAME_MAX);
  return max > 0 ? static_cast<std::size_t>(max) : static_cast<std::size_t>(NAME_MAX);
}

namespace {

class OSFileSystem : public FileSystem {
 public:
  Result<Type> Lstat(const std::string& path) override { return fs::Lstat(path); }
  Result<mode_t> Perm(const std::string& path) override { return fs::Perm(path); }
  Result<std::vector<DirEntry>> ReadDir(const std::string& path) override { return fs::ReadDir(path); }
  Result<std::string> ReadFile(const std::string& path, Follow links, std::size_t max) override {
    return fs::ReadFile(path, links, max);
  }
  Status MkdirAll(const std::string& path, mode_t perm) override { return fs::MkdirAll(path, perm); }
  Status WriteFile(const std::string& path, std::string_view data, mode_t perm) override {
    return fs::WriteFile(path, data, perm);
  }
  Result<std::unique_ptr<File>> CreateTemp(const std::string& dir, std::string_view pattern) override {
    return fs::CreateTemp(dir, pattern);
  }
  Status Rename(const std::string& from, const std::string& to) override { return fs::Rename(from, to); }
  Status Remove(const std::string& path) override { return fs::Remove(path); }
  Result<std::unique_ptr<Dir>> OpenDir(const std::string& path) override { return fs::OpenDir(path); }
  std::unique_ptr<FileReader> OpenReader(const std::string& dir) override {
    int fd;
    do {
      fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    // Unopenable: each read by its path then reports what is wrong.
    if (fd < 0) return FileSystem::OpenReader(dir);
    return std::make_unique<OSFileReader>(fd, dir);
  }
};

}  // namespace

FileSystem& OS() {
  static OSFileSystem os;
  return os;
}

}  // namespace ostrel::platform::fs
