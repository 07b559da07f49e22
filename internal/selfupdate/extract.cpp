/*
 * Opens a downloaded release archive, confirms it starts with a gzip header, then loads libarchive
 * on demand through a table of function pointers and walks the tar entries until it finds a
 * regular file whose last path component is ostrelctl. That file's contents stream to the caller's
 * Writer in 64 KiB chunks, capped at maxBytes, and going past the cap yields ErrSizeLimit. The
 * library is loaded at most once per process, and every helper that calls through arc() relies on
 * extractBinary having checked loadArchive first. Header, open and entry-listing failures wrap
 * ErrArchive; file-open, allocation, data-read and write failures do not.
 */
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "internal/platform/dl/dl.h"
#include "internal/platform/fs/fs.h"
#include "internal/platform/text/text.h"
#include "internal/selfupdate/selfupdate.h"

namespace ostrel::selfupdate {

namespace {

// libarchive is loaded when an update is unpacked: linked directly, it and
// its dependencies (XML, ICU, compression libraries) cost milliseconds at
// every start of the program.
struct ArchiveAPI {
  la_int64_t (*entry_filetype)(archive_entry*);
  const char* (*entry_hardlink)(archive_entry*);
  const char* (*entry_pathname)(archive_entry*);
  const char* (*error_string)(archive*);
  la_ssize_t (*read_data)(archive*, void*, size_t);
  int (*read_free)(archive*);
  archive* (*read_new)();
  int (*read_next_header)(archive*, archive_entry**);
  int (*read_open_fd)(archive*, int, size_t);
  int (*read_support_filter_gzip)(archive*);
  int (*read_support_format_tar)(archive*);
};

// The function-local static is initialised once, on first call, so the library is loaded a single
// time; a failed load is kept as well, and later calls return the same error without retrying.
const errors::Result<ArchiveAPI>& loadArchive() {
  static const errors::Result<ArchiveAPI> loaded =
      platform::dl::Load<ArchiveAPI>("libarchive.so.13", "libarchive", [](platform::dl::Library& lib, ArchiveAPI& a) {
        lib.Bind("archive_entry_filetype", a.entry_filetype)
            .Bind("archive_entry_hardlink", a.entry_hardlink)
            .Bind("archive_entry_pathname", a.entry_pathname)
            .Bind("archive_error_string", a.error_string)
            .Bind("archive_read_data", a.read_data)
            .Bind("archive_read_free", a.read_free)
            .Bind("archive_read_new", a.read_new)
            .Bind("archive_read_next_header", a.read_next_header)
            .Bind("archive_read_open_fd", a.read_open_fd)
            .Bind("archive_read_support_filter_gzip", a.read_support_filter_gzip)
            .Bind("archive_read_support_format_tar", a.read_support_format_tar);
      });
  return loaded;
}

// The loaded library; reached only after extractBinary found it loaded.
const ArchiveAPI& arc() { return *loadArchive(); }

constexpr std::string_view kBinaryName = "ostrelctl";

// Deleter for the unique_ptr in extractBinary, so the archive handle is released through the
// loaded read_free on every return path.
struct archiveFree {
  void operator()(archive* a) const { arc().read_free(a); }
};

// Closes the descriptor when extractBinary returns; it does not check for a negative fd, so it is
// built only after open succeeded.
struct fdCloser {
  int fd;
  ~fdCloser() { ::close(fd); }
};

// Turns the handle's last libarchive message into an Error, with the first letter lowercased to
// match the other messages; a null message becomes "unknown error".
errors::Error archiveError(archive* a) {
  const char* s = arc().error_string(a);
  return errors::New(platform::text::LowerFirstLetter(s ? s : "unknown error"));
}

// The gzip member header's fixed part: magic bytes and the deflate method.
// libarchive would read an uncompressed tar just as well, and a release
// archive that is not gzip-compressed is refused.
errors::Status checkGzipHeader(int fd) {
  // pread at explicit offsets leaves the descriptor's file position untouched, so libarchive later
  // reads the archive from its first byte.
  unsigned char head[10];
  std::size_t got = 0;
  while (got < sizeof head) {
    ssize_t n = ::pread(fd, head + got, sizeof head - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Fail(errors::New("read: " + platform::fs::ErrnoText(errno)));
    // End of file: a file shorter than the 10-byte header stops the loop here and is reported
    // below.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // An empty file reports "EOF", a short one "unexpected EOF"; a 4-byte file, for example, ends
  // with got = 4 < 10.
  if (got == 0) return errors::Fail(errors::New("EOF"));
  if (got < sizeof head) return errors::Fail(errors::New("unexpected EOF"));
  if (head[0] != 0x1f || head[1] != 0x8b || head[2] != 8) return errors::Fail(errors::New("gzip: invalid header"));
  return {};
}

// The part after the last "/", trailing "/" ignored.
std::string_view baseName(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  // Example: "dist/ostrelctl/" is trimmed to "dist/ostrelctl" and yields "ostrelctl"; a lone "/"
  // keeps its one character, so rfind finds 0 and the result is empty.
  auto slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

}  // namespace

// The gzip check runs before loadArchive, so an empty or uncompressed file fails without the cost
// of loading libarchive; arc() may be used only after loadArchive succeeded.
errors::Status extractBinary(const std::string& archivePath, Writer& w, std::int64_t maxBytes) {
  int fd;
  do {
    // O_CLOEXEC keeps the descriptor from passing into any program this process executes; EINTR
    // retries the open.
    fd = ::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return errors::Fail(
        errors::Errorf("open %s: %w", archivePath, platform::fs::PathError("open", archivePath, errno)));
  }
  fdCloser closer{fd};

  if (auto st = checkGzipHeader(fd); !st) {
    return errors::Fail(errors::Errorf("%w: open the archive: %w", ErrArchive, st.error()));
  }

  // The loader's error goes in as text (%s), not wrapped, so callers can match ErrArchive but not
  // the loader's own error value.
  if (const auto& lib = loadArchive(); !lib) {
    return errors::Fail(errors::Errorf("%w: open the archive: %s", ErrArchive, lib.error().Text()));
  }
  std::unique_ptr<archive, archiveFree> a(arc().read_new());
  if (!a) return errors::Fail(errors::New("extract: cannot initialise libarchive"));
  // Only gzip and tar are enabled, and their return codes are not checked; a gzip stream that is
  // not tar surfaces as a failure from read_open_fd or read_next_header.
  arc().read_support_filter_gzip(a.get());
  arc().read_support_format_tar(a.get());
  if (arc().read_open_fd(a.get(), fd, 1 << 16) != ARCHIVE_OK) {
    return errors::Fail(errors::Errorf("%w: read the archive: %w", ErrArchive, archiveError(a.get())));
  }

  while (true) {
    archive_entry* e = nullptr;
    // ARCHIVE_WARN is accepted, so an entry that only drew a warning is still considered.
    int rc = arc().read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) {
      return errors::Fail(errors::Errorf("%w: the archive does not contain %s", ErrArchive, kBinaryName));
    }
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      return errors::Fail(errors::Errorf("%w: read the archive: %w", ErrArchive, archiveError(a.get())));
    }
    const char* name = arc().entry_pathname(e);
    // A hard link is stored as a regular entry without contents of its own.
    bool regular = arc().entry_filetype(e) == AE_IFREG && arc().entry_hardlink(e) == nullptr;
    // Skips nameless and non-regular entries and any whose last component is not exactly
    // ostrelctl; the first match always returns, so later entries with the same name are never
    // read.
    if (!name || !regular || baseName(name) != kBinaryName) continue;

    // Read at most one byte more than allowed, to tell "too large" from "exactly the limit".
    std::int64_t copied = 0;
    char buf[1 << 16];
    // Example with maxBytes = 1000: room is 1001, a 1000-byte entry fills copied to 1000, the next
    // read asks for 1 byte and gets 0, and the result is success. With maxBytes = 999 the first
    // read gets 1000 bytes, copied exceeds 999, and the limit error follows. Bytes reach the
    // writer as they are read, so on that error it already holds up to maxBytes + 1 bytes.
    while (copied <= maxBytes) {
      std::int64_t room = maxBytes + 1 - copied;
      std::size_t want = room < static_cast<std::int64_t>(sizeof buf) ? static_cast<std::size_t>(room) : sizeof buf;
      la_ssize_t n = arc().read_data(a.get(), buf, want);
      if (n == 0) break;
      if (n < 0) return errors::Fail(errors::Errorf("extract %s: %w", kBinaryName, archiveError(a.get())));
      if (auto st = w.Write(std::string_view(buf, static_cast<std::size_t>(n))); !st) {
        return errors::Fail(errors::Errorf("extract %s: %w", kBinaryName, st.error()));
      }
      copied += n;
    }
    if (copied > maxBytes) {
      return errors::Fail(
          errors::Errorf("%w: %s exceeds %d bytes", ErrSizeLimit, kBinaryName, static_cast<long long>(maxBytes)));
    }
    return {};
  }
}

}  // namespace ostrel::selfupdate
