// The self-update: resolves the release to install (the stable channel or a
// pinned version), fetches its checksums file, checks the file's signature
// with an installed cosign when one is usable, downloads and checks the
// archive, and renames the extracted executable over the installed one.
// Downloaded bytes reach the installation directory only after their SHA-256
// matched the published one, and the installed file changes only by rename.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/errors/errors.h"
#include "internal/platform/context/context.h"
#include "internal/platform/fs/fs.h"
#include "internal/platform/http/http.h"

namespace ostrel::selfupdate {

// Only ErrUpdateAvailable has an exit code of its own; the rest exit 1.
extern const errors::Error ErrUpdateAvailable;     // "selfupdate: a newer version is available"
extern const errors::Error ErrCannotReplace;       // "selfupdate: cannot replace the installed binary"
extern const errors::Error ErrDevelopmentBuild;    // "selfupdate: development builds are not distributed here"
extern const errors::Error ErrResolve;             // "selfupdate: cannot resolve the release"
extern const errors::Error ErrVerification;        // "selfupdate: download failed verification"
extern const errors::Error ErrIncompleteDownload;  // "selfupdate: the download did not complete"
// These wrap ErrVerification; their texts are its text and a word.
extern const errors::Error ErrSignature;            // "...: signature"
extern const errors::Error ErrChecksum;             // "...: checksum"
extern const errors::Error ErrSizeLimit;            // "...: size limit"
extern const errors::Error ErrArchive;              // "...: archive"
extern const errors::Error ErrChecksumUnavailable;  // "...: checksum unavailable"

// The archive and the executable in it may each be this large, no larger.
inline constexpr std::int64_t kMaxBinaryBytes = 268435456;
// Channel, checksums and signature bundle are read up to this size; the rest is ignored.
inline constexpr std::int64_t kMaxTextBytes = 1048576;

// Where bytes go: the warning stream, the staging file.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual errors::Status Write(std::string_view data) = 0;
};

// What the release server calls the platform this program was built for.
std::string_view buildOS();    // "darwin", "linux"
std::string_view buildArch();  // "arm64", "amd64"

// ---- signature verification ----

enum cosignState : int {
  cosignAbsent = 0,    // no cosign on the search path
  cosignUnusable = 1,  // present, but its version probe failed or it is older than 3
  cosignUsable = 2,
};

class verifier {
 public:
  virtual ~verifier() = default;
  virtual cosignState state(const platform::context::Context& ctx) = 0;
  virtual errors::Status verify(const platform::context::Context& ctx, const std::string& bundlePath,
                                const std::string& blobPath, const std::string& identityRegexp,
                                const std::string& oidcIssuer) = 0;
};

// Runs the cosign found on the search path.
class cosignVerifier : public verifier {
 public:
  cosignState state(const platform::context::Context& ctx) override;
  errors::Status verify(const platform::context::Context& ctx, const std::string& bundlePath,
                        const std::string& blobPath, const std::string& identityRegexp,
                        const std::string& oidcIssuer) override;
};

// Who may have signed a release: the release workflow of the program's own
// repository, run for a tag beginning with "v", and the issuer of its tokens.
extern const std::string_view kCertificateIdentityRegexp;
extern const std::string_view kCertificateOIDCIssuer;

// ---- the engine ----

struct Options {
  std::string DistURL;   // no trailing "/"; default config::DistURL()
  std::string Version;   // pinned "X.Y.Z", or empty for the stable channel
  bool Check = false;    // only report whether an update is available
  Writer* Warn = nullptr;  // the unverified-signature warning; default: discarded

  // ---- internal: the defaults serve every real run; tests replace them ----
  std::shared_ptr<platform::http::Transport> httpClient;
  std::shared_ptr<selfupdate::verifier> verifier;
  std::string execPath;  // empty: the running executable
  platform::fs::FileSystem* fsys = nullptr;
  // The size cap of the archive and of the executable.
  std::int64_t maxBytes = kMaxBinaryBytes;
};

// The outcome of one run; JSON keys in this order: current, latest,
// updateAvailable, updated, signatureVerified, path (left out when empty).
struct Status {
  std::string Current;
  std::string Latest;
  bool Available = false;
  bool Updated = false;
  bool Verified = false;
  std::string Path;
};

class Updater;

// Fills the defaults; cannot fail and makes no request.
Updater New(Options opts);

// Three decimal numbers separated by ".", without leading zeros.
bool ValidVersion(std::string_view v);

class Updater {
 public:
  // Installs (or with Check only reports) the target release over the
  // running executable; current is the build version, which also names the
  // User-Agent of every request.
  errors::Result<Status> Run(const platform::context::Context& ctx, std::string_view current);

  const Options& options() const { return opts; }

  // ---- internal, exposed for the tests ----
  errors::Result<std::string> resolveTarget(const platform::context::Context& ctx) const;
  // Writes the verified executable into w; returns whether the signature was verified.
  errors::Result<bool> fetchVerified(const platform::context::Context& ctx, const std::string& version,
                                     Writer& w) const;
  std::string releasePrefix(std::string_view version) const;
  errors::Result<std::string> executable() const;
  errors::Result<bool> install(const platform::context::Context& ctx, const std::string& version,
                               const std::string& dest) const;

  // The User-Agent of every request: "ostrelctl/" and the build version (set by Run).
  std::string userAgent = "ostrelctl/";

 private:
  friend Updater New(Options opts);
  Options opts;

  // With a sink, the body streams into it and is not kept in the response.
  errors::Result<platform::http::Response> get(const platform::context::Context& ctx, const std::string& url,
                                               std::int64_t maxBody,
                                               std::function<bool(std::string_view)> sink = {}) const;
  errors::Result<std::string> fetchText(const platform::context::Context& ctx, const std::string& url) const;
  errors::Result<bool> verifySignature(const platform::context::Context& ctx, const std::string& prefix,
                                       const std::string& checksums) const;
  errors::Result<std::string> downloadArchive(const platform::context::Context& ctx, const std::string& url,
                                              const std::string& want) const;
  platform::fs::FileSystem& fsys() const;
};

// ---- internal, exposed for the tests ----

// "ostrelctl_<version>_<os>_<arch>.tar.gz" for the platform of this build.
std::string archiveName(std::string_view version);

// The listed lower-case digest of name in a sum list.
errors::Result<std::string> checksumFor(std::string_view checksums, std::string_view name);

// Copies the executable entry out of a gzip-compressed tar file into w.
errors::Status extractBinary(const std::string& archivePath, Writer& w, std::int64_t maxBytes = kMaxBinaryBytes);

// cosign's output made safe for an error text: at most 512 characters, tab
// and line feed kept, other controls dropped, invalid bytes as U+FFFD.
std::string sanitize(std::string_view s);

// The major version in the output of "cosign version", or -1.
long long cosignMajor(std::string_view output);

// Replaces dest with the staged file in one rename.
errors::Status replaceBinary(platform::fs::FileSystem& fsys, const std::string& staged, const std::string& dest);

// Remembers a failed write, so that a failed download can be told from a failed local write.
struct writeTracker : Writer {
  explicit writeTracker(Writer& inner) : w(&inner) {}
  errors::Status Write(std::string_view data) override;
  Writer* w;
  errors::Error err;
};

// The first non-null of two errors.
errors::Error firstErr(const errors::Error& a, const errors::Error& b);

}  // namespace ostrel::selfupdate
