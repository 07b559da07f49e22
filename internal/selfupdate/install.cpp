/*
 * Replaces the running executable with a release. Run resolves the target version, returns early
 * when it equals the current one or only a check was asked, and otherwise finds the real path of
 * the executable and calls install. install stages the download in a temporary file beside the
 * destination, has fetchVerified write the extracted executable into it, closes it, makes it 0755
 * and renames it over the destination. A local guard closes the staging file on every exit and
 * deletes it unless the rename succeeded.
 */
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "internal/platform/fs/fs.h"
#include "internal/selfupdate/selfupdate.h"

namespace ostrel::selfupdate {

namespace fs = platform::fs;
using platform::context::Context;

namespace {

// Writes into the staging file.
class fileWriter : public Writer {
 public:
  explicit fileWriter(fs::File& f) : f_(f) {}
  errors::Status Write(std::string_view data) override { return f_.Write(data); }

 private:
  fs::File& f_;
};

// The directory part of a path: "a/b" -> "a", "/b" -> "/", "b" -> ".".
std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

errors::Result<std::string> runningExecutable() {
#if defined(__APPLE__)
  // The first call, with size 0, reports the needed size; the second fills the buffer, and resize
  // then drops the trailing NUL.
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return errors::Fail(errors::New("executable path unavailable"));
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
#else
  std::string buf(PATH_MAX, '\0');
  // readlink adds no NUL, so the string is cut to the n bytes it returned.
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return errors::Fail(fs::PathError("readlink", "/proc/self/exe", errno));
  buf.resize(static_cast<std::size_t>(n));
  return buf;
#endif
}

}  // namespace

errors::Result<Status> Updater::Run(const Context& ctx, std::string_view current) {
  userAgent = "ostrelctl/" + std::string(current);
  // With no pinned version, a current version that fails ValidVersion is refused before any
  // network request.
  if (opts.Version.empty() && !ValidVersion(current)) {
    return errors::Fail(errors::Errorf("%w: this is %s", ErrDevelopmentBuild, current));
  }
  OSTREL_TRY_ASSIGN(const auto target, resolveTarget(ctx));

  Status st;
  st.Current = std::string(current);
  st.Latest = target;
  // A plain string comparison, so any difference, an older target included, counts as available.
  st.Available = st.Latest != st.Current;
  if (!st.Available || opts.Check) return st;

  OSTREL_TRY_ASSIGN(const auto dest, executable());
  st.Path = dest;
  OSTREL_TRY_ASSIGN(st.Verified, install(ctx, target, dest));
  st.Updated = true;
  return st;
}

errors::Result<std::string> Updater::executable() const {
  std::string path = opts.execPath;
  if (path.empty()) {
    auto running = runningExecutable();
    if (!running) return errors::Fail(errors::Errorf("locate the running binary: %w", running.error()));
    path = *running;
  }
  // realpath resolves symlinks, so the rename replaces the real file rather than a link to it.
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return errors::Fail(errors::Errorf("resolve %s: %w", path, fs::PathError("lstat", path, errno)));
  std::string resolved(real);
  ::free(real);
  return resolved;
}

errors::Result<bool> Updater::install(const Context& ctx, const std::string& version, const std::string& dest) const {
  std::string dir = dirOf(dest);
  // Staging in the destination's own directory keeps the final rename within one filesystem.
  auto staged = fsys().CreateTemp(dir, ".ostrelctl-*.tmp");
  if (!staged) return errors::Fail(errors::Errorf("%w: %s: %w", ErrCannotReplace, dir, staged.error()));
  fs::File& file = **staged;
  std::string path = file.Name();
  // Read by the guard through a reference; set only after the rename, so the installed file is not
  // removed.
  bool renamed = false;
  struct discardStaged {
    fs::FileSystem& fsys;
    fs::File& file;
    const std::string& path;
    const bool& renamed;
    ~discardStaged() {
      (void)file.Close();
      if (!renamed) (void)fsys.Remove(path);
    }
  } cleanup{fsys(), file, path, renamed};

  fileWriter w(file);
  OSTREL_TRY_ASSIGN(const bool verified, fetchVerified(ctx, version, w));
  if (auto c = file.Close(); !c) return errors::Fail(errors::Errorf("write %s: %w", path, c.error()));
  // The staged file must be executable before it takes the destination's place.
  if (::chmod(path.c_str(), 0755) != 0) {
    return errors::Fail(errors::Errorf("chmod %s: %w", path, fs::PathError("chmod", path, errno)));
  }
  OSTREL_TRY(replaceBinary(fsys(), path, dest));
  renamed = true;
  return verified;
}

// A permission failure becomes ErrCannotReplace naming the destination; other rename failures are
// wrapped as "replace".
errors::Status replaceBinary(fs::FileSystem& fsys, const std::string& staged, const std::string& dest) {
  auto r = fsys.Rename(staged, dest);
  if (r) return {};
  if (errors::Is(r.error(), fs::ErrPermission)) {
    return errors::Fail(errors::Errorf("%w: %s: %w", ErrCannotReplace, dest, r.error()));
  }
  return errors::Fail(errors::Errorf("replace %s: %w", dest, r.error()));
}

}  // namespace ostrel::selfupdate
