/*
 * Resolves a release version and fetches that version's binary for the running platform, checking
 * it at each step. New fills the unset options, and each later call reads them through the
 * Updater. resolveTarget takes the version from Options.Version, or else from the stable channel
 * file. fetchVerified then reads checksums.txt, finds this platform's archive digest, checks the
 * signature with cosign when cosign can be used, streams the archive to a temporary file while
 * hashing it, and extracts the binary into a Writer. Each failure wraps one of the sentinel errors
 * below, so callers can test it with errors::Is.
 */
#include "internal/selfupdate/selfupdate.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "internal/config/config.h"
#include "internal/platform/crypto/sha256.h"
#include "internal/platform/text/text.h"

namespace ostrel::selfupdate {

namespace http = platform::http;
namespace fs = platform::fs;
using platform::context::Context;

const errors::Error ErrUpdateAvailable = errors::New("selfupdate: a newer version is available");
const errors::Error ErrCannotReplace = errors::New("selfupdate: cannot replace the installed binary");
const errors::Error ErrDevelopmentBuild = errors::New("selfupdate: development builds are not distributed here");
const errors::Error ErrResolve = errors::New("selfupdate: cannot resolve the release");
const errors::Error ErrVerification = errors::New("selfupdate: download failed verification");
const errors::Error ErrIncompleteDownload = errors::New("selfupdate: the download did not complete");
// These five wrap ErrVerification, so errors::Is(err, ErrVerification) matches any of them as well
// as the specific one.
const errors::Error ErrSignature = errors::Errorf("%w: signature", ErrVerification);
const errors::Error ErrChecksum = errors::Errorf("%w: checksum", ErrVerification);
const errors::Error ErrSizeLimit = errors::Errorf("%w: size limit", ErrVerification);
const errors::Error ErrArchive = errors::Errorf("%w: archive", ErrVerification);
const errors::Error ErrChecksumUnavailable = errors::Errorf("%w: checksum unavailable", ErrVerification);

namespace {

// get wraps every request in kClientTimeout, while fetchText and downloadArchive pass in a context
// already narrowed to their own timeouts.
constexpr auto kClientTimeout = std::chrono::seconds(600);
constexpr auto kTextTimeout = std::chrono::seconds(30);
constexpr auto kDownloadTimeout = std::chrono::seconds(600);
// A line of checksums.txt longer than this fails the whole lookup with a "token too long" error
// instead of being skipped.
constexpr std::size_t kMaxChecksumLine = 65535;

// Used as the Warn target when none is given, so warnings are dropped.
class discard : public Writer {
 public:
  errors::Status Write(std::string_view) override { return {}; }
};

// Takes exactly 64 lowercase hex digits. checksumFor lowercases the listed digest first, so an
// uppercase digest is accepted too.
bool isDigestHex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// "404 Not Found": the code and the standard reason phrase.
std::string statusLine(int code) {
  static constexpr std::pair<int, std::string_view> kReasons[] = {
      {201, "Created"},           {202, "Accepted"},
      {204, "No Content"},        {206, "Partial Content"},
      {300, "Multiple Choices"},  {301, "Moved Permanently"},
      {302, "Found"},             {303, "See Other"},
      {304, "Not Modified"},      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"},      {403, "Forbidden"},
      {404, "Not Found"},         {405, "Method Not Allowed"},
      {408, "Request Timeout"},   {410, "Gone"},
      {429, "Too Many Requests"}, {500, "Internal Server Error"},
      {501, "Not Implemented"},   {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"},
  };
  // A code missing from the table gives just its number (418 gives "418"). 200 is absent because
  // get calls this only for other codes.
  std::string s = std::to_string(code);
  for (const auto& [c, reason] : kReasons) {
    if (c == code) s.append(" ").append(reason);
  }
  return s;
}

// The last element of a URL's path ("/" when it has none).
std::string lastPathElement(std::string_view url) {
  // Only a URL that was downloaded is named, so it parses.
  auto parts = http::ParseURL(url);
  // If the URL does not parse, the base name of the raw string is used.
  if (!parts) return fs::Base(url);
  // For a URL ending in /releases/v1.4.0/<archive>, this gives the archive's file name.
  return fs::Base(parts->Path.empty() ? std::string_view("/") : std::string_view(parts->Path));
}

// The system's directory for temporary files.
std::string tempDir() {
  // An empty TMPDIR is treated like an unset one.
  const char* t = std::getenv("TMPDIR");
  return t && *t ? std::string(t) : std::string("/tmp");
}

// Feeds every write to a file and a hash.
class fileAndHash : public Writer {
 public:
  // The hash is updated before the write, so it covers every piece handed over, even when the file
  // write then fails.
  fileAndHash(fs::File& f, platform::crypto::Sha256& h) : f_(f), h_(h) {}
  errors::Status Write(std::string_view data) override {
    h_.Update(data);
    return f_.Write(data);
  }

 private:
  fs::File& f_;
  platform::crypto::Sha256& h_;
};

// Removes a path when it goes out of scope, ignoring the outcome.
struct removeOnExit {
  fs::FileSystem& fsys;
  std::string path;
  ~removeOnExit() {
    if (!path.empty()) (void)fsys.Remove(path);
  }
};

}  // namespace

// Decided at compile time, so a build for an unsupported system fails instead of naming an archive
// that is never published.
std::string_view buildOS() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
#error "no release is published for this operating system"
#endif
}

std::string_view buildArch() {
#if defined(__aarch64__) || defined(__arm64__)
  return "arm64";
#elif defined(__x86_64__)
  return "amd64";
#else
#error "no release is published for this processor"
#endif
}

// The static discard outlives every Updater, so pointing Warn at it stays valid. Trailing slashes
// are trimmed so that releasePrefix and the channel URL join with exactly one slash. A maxBytes of
// zero or less means kMaxBinaryBytes.
Updater New(Options opts) {
  static discard discarded;
  if (opts.DistURL.empty()) opts.DistURL = config::DistURL();
  while (!opts.DistURL.empty() && opts.DistURL.back() == '/') opts.DistURL.pop_back();
  if (!opts.httpClient) opts.httpClient = http::NewTransport();
  if (!opts.verifier) opts.verifier = std::make_shared<cosignVerifier>();
  if (!opts.Warn) opts.Warn = &discarded;
  if (!opts.fsys) opts.fsys = &fs::OS();
  if (opts.maxBytes <= 0) opts.maxBytes = kMaxBinaryBytes;
  Updater u;
  u.opts = std::move(opts);
  return u;
}

bool ValidVersion(std::string_view v) {
  int parts = 0;
  while (true) {
    std::size_t n = 0;
    while (n < v.size() && v[n] >= '0' && v[n] <= '9') ++n;
    // An empty part fails here, and so does a part of two or more digits that starts with 0
    // ("04"). A lone "0" is allowed.
    if (n == 0 || (n > 1 && v[0] == '0')) return false;
    ++parts;
    v.remove_prefix(n);
    if (v.empty()) return parts == 3;
    // After the third part, any character fails, even a dot.
    if (v.front() != '.' || parts == 3) return false;
    v.remove_prefix(1);
  }
}

// For example, "ostrelctl_1.4.0_linux_amd64.tar.gz" on 64-bit x86 Linux.
std::string archiveName(std::string_view version) {
  return errors::Sprintf("%s_%s_%s_%s%s", "ostrelctl", version, buildOS(), buildArch(), ".tar.gz");
}

errors::Error firstErr(const errors::Error& a, const errors::Error& b) { return a ? a : b; }

// Passes the status on, and also keeps the error of a failed write so the caller can tell a local
// write failure from a network one. A later failure replaces an earlier one.
errors::Status writeTracker::Write(std::string_view data) {
  auto st = w->Write(data);
  if (!st) err = st.error();
  return st;
}

fs::FileSystem& Updater::fsys() const { return *opts.fsys; }

// Has no trailing slash; callers append "/checksums.txt" or "/<archive>".
std::string Updater::releasePrefix(std::string_view version) const {
  return opts.DistURL + "/releases/v" + std::string(version);
}

// The URL is checked before any request is made. Redirects are followed, the body is capped at
// maxBody, and a sink, when given, receives the body piece by piece. Any status other than 200,
// including other 2xx codes, is an error; 404, for example, gives "fetch <url>: unexpected status
// 404 Not Found".
errors::Result<http::Response> Updater::get(const Context& ctx, const std::string& url, std::int64_t maxBody,
                                            std::function<bool(std::string_view)> sink) const {
  if (auto st = http::CheckURL(url); !st)
    return errors::Fail(errors::Errorf("build request for %s: %w", url, st.error()));
  http::Request req;
  req.Method = "GET";
  req.URL = url;
  req.Header.Set("User-Agent", userAgent);
  req.MaxBodyBytes = maxBody;
  req.Redirect = http::Redirects::Follow;
  req.BodySink = std::move(sink);
  auto resp = opts.httpClient->RoundTrip(ctx.WithTimeout(kClientTimeout), req);
  if (!resp) return errors::Fail(errors::Errorf("fetch %s: %w", url, resp.error()));
  if (resp->Status != 200) {
    return errors::Fail(errors::Errorf("fetch %s: unexpected status %s", url, statusLine(resp->Status)));
  }
  return resp;
}

errors::Result<std::string> Updater::fetchText(const Context& ctx, const std::string& url) const {
  OSTREL_TRY_ASSIGN(auto resp, get(ctx.WithTimeout(kTextTimeout), url, kMaxTextBytes));
  // A body that fails after the headers arrived is an error here, not a short text.
  if (resp.BodyErr) return errors::Fail(errors::Errorf("read %s: %w", url, resp.BodyErr));
  return std::move(resp.Body);
}

// A non-empty Options.Version, after trimming, is used as given and the channel file is not
// fetched. Otherwise the trimmed channel file decides, and an empty file is ErrResolve.
errors::Result<std::string> Updater::resolveTarget(const Context& ctx) const {
  std::string candidate(platform::text::TrimASCIISpace(opts.Version));
  if (candidate.empty()) {
    auto text = fetchText(ctx, opts.DistURL + "/channels/stable.txt");
    if (!text) return errors::Fail(errors::Errorf("%w: %w", ErrResolve, text.error()));
    candidate = platform::text::TrimASCIISpace(*text);
    if (candidate.empty()) return errors::Fail(errors::Errorf("%w: channels/stable.txt is empty", ErrResolve));
  }
  // A development version is reported as such, although it is not a released version either.
  if (candidate.find("-dev.") != std::string::npos) {
    return errors::Fail(errors::Errorf("%w: %s", ErrDevelopmentBuild, candidate));
  }
  if (!ValidVersion(candidate)) {
    return errors::Fail(errors::Errorf("%w: %q is not a released version", ErrResolve, candidate));
  }
  return candidate;
}

// Reads sha256sum-style lines, "<digest> <name>" or "<digest> *<name>". Lines with other than
// exactly two fields are skipped. The first line naming the file decides: a bad digest there fails
// at once, with no further search. Empty input, or no matching line, is ErrChecksumUnavailable.
errors::Result<std::string> checksumFor(std::string_view checksums, std::string_view name) {
  std::string_view rest = checksums;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The limit holds for the last line too, ended by a line feed or not.
    if (line.size() > kMaxChecksumLine) {
      return errors::Fail(errors::Errorf("read checksums.txt: %w", errors::New("bufio.Scanner: token too long")));
    }
    // The final line, with or without a line feed, ends the loop once rest is empty.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);

    std::string_view fields[3];
    int n = 0;
    std::string_view l = line;
    // At most three fields are collected. A third one only shows that the line has too many, and n
    // != 2 then skips it.
    while (n < 3) {
      while (!l.empty() && platform::text::IsASCIISpace(l.front())) l.remove_prefix(1);
      if (l.empty()) break;
      std::size_t end = 0;
      while (end < l.size() && !platform::text::IsASCIISpace(l[end])) ++end;
      fields[n++] = l.substr(0, end);
      l.remove_prefix(end);
    }
    if (n != 2) continue;
    std::string_view file = fields[1];
    if (file.starts_with('*')) file.remove_prefix(1);
    if (file != name) continue;
    std::string digest = platform::text::ToLowerASCII(fields[0]);
    if (!isDigestHex(digest)) {
      return errors::Fail(
          errors::Errorf("%w: the checksum listed for %s is not a SHA-256 digest", ErrChecksumUnavailable, name));
    }
    return digest;
  }
  return errors::Fail(errors::Errorf("%w: %s is not listed in checksums.txt", ErrChecksumUnavailable, name));
}

// Returns false, not an error, when cosign cannot be used: a warning is written (its result
// ignored) and the caller goes on with the checksum alone. With cosign usable, a missing bundle or
// a failed verification is ErrSignature.
errors::Result<bool> Updater::verifySignature(const Context& ctx, const std::string& prefix,
                                              const std::string& checksums) const {
  cosignState st = opts.verifier->state(ctx);
  if (st != cosignUsable) {
    std::string reason =
        st == cosignUnusable ? "cosign is installed but did not run, or is older than 3.0" : "no cosign on PATH";
    std::string warning = errors::Sprintf("warning: %s — the signature was NOT verified.\n", reason);
    warning += "  The checksum came from the same server as the download, so it proves\n";
    warning += "  it was not corrupted, not that it is genuine.\n";
    (void)opts.Warn->Write(warning);
    return false;
  }

  auto bundle = fetchText(ctx, prefix + "/checksums.txt.cosign.bundle");
  if (!bundle) return errors::Fail(errors::Errorf("%w: no signature published: %w", ErrSignature, bundle.error()));

  std::string pattern = tempDir() + "/ostrelctl-verify-XXXXXX";
  // mkdtemp rewrites the X's in place, so pattern becomes the new directory's path.
  if (!::mkdtemp(pattern.data())) {
    return errors::Fail(
        errors::Errorf("create a temp dir: %w", fs::PathError("mkdirtemp", tempDir() + "/ostrelctl-verify-*", errno)));
  }
  // Removes the directory and both files on every return path below, errors ignored.
  struct removeAll {
    std::string dir;
    ~removeAll() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{pattern};

  std::string bundlePath = pattern + "/bundle";
  std::string blobPath = pattern + "/checksums.txt";
  if (auto w = fsys().WriteFile(bundlePath, *bundle, 0600); !w) {
    return errors::Fail(errors::Errorf("write the bundle: %w", w.error()));
  }
  if (auto w = fsys().WriteFile(blobPath, checksums, 0600); !w) {
    return errors::Fail(errors::Errorf("write checksums.txt: %w", w.error()));
  }
  // Verification is bound to the fixed certificate identity pattern and OIDC issuer.
  if (auto v = opts.verifier->verify(ctx, bundlePath, blobPath, std::string(kCertificateIdentityRegexp),
                                     std::string(kCertificateOIDCIssuer));
      !v) {
    return errors::Fail(errors::Errorf("%w: %w", ErrSignature, v.error()));
  }
  return true;
}

// Checks run in this order: request failure (ErrResolve), local write or close failure, an
// incomplete body (ErrIncompleteDownload), size (ErrSizeLimit), then checksum (ErrChecksum). The
// temporary file is removed on every failure and handed to the caller on success.
errors::Result<std::string> Updater::downloadArchive(const Context& ctx, const std::string& url,
                                                     const std::string& want) const {
  const std::int64_t limit = opts.maxBytes;
  auto file = fsys().CreateTemp(tempDir(), "ostrelctl-archive-*");
  if (!file) return errors::Fail(errors::Errorf("create a temp file: %w", file.error()));
  std::string path = (*file)->Name();
  removeOnExit cleanup{fsys(), path};

  // The archive streams into the temporary file and the hash as it arrives;
  // it is never held in memory.
  platform::crypto::Sha256 hash;
  fileAndHash sink(**file, hash);
  writeTracker tracker(sink);
  std::int64_t received = 0;
  // Asks for one byte more than the limit so an overrun can be seen. With limit 100, a 101-byte
  // body gives received 101 > 100 and ErrSizeLimit, while exactly 100 bytes passes.
  auto resp = get(ctx.WithTimeout(kDownloadTimeout), url, limit + 1, [&](std::string_view piece) {
    received += static_cast<std::int64_t>(piece.size());
    // A failed write returns false, which the sink uses to refuse further data.
    return static_cast<bool>(tracker.Write(piece));
  });
  if (!resp) {
    (void)(*file)->Close();
    return errors::Fail(errors::Errorf("%w: %w", ErrResolve, resp.error()));
  }
  errors::Error closeErr;
  if (auto c = (*file)->Close(); !c) closeErr = c.error();

  // A local write or close error is reported ahead of any body error or size check.
  if (auto e = firstErr(tracker.err, closeErr)) return errors::Fail(errors::Errorf("write %s: %w", path, e));
  if (resp->BodyErr) {
    return errors::Fail(errors::Errorf("%w: %s: %w", ErrIncompleteDownload, url, resp->BodyErr));
  }
  if (resp->Truncated || received > limit) {
    return errors::Fail(
        errors::Errorf("%w: %s exceeds %d bytes", ErrSizeLimit, lastPathElement(url), static_cast<long long>(limit)));
  }
  std::string got = hash.HexDigest();
  if (got != want) {
    return errors::Fail(
        errors::Errorf("%w: checksum mismatch for %s (want %s, got %s)", ErrChecksum, lastPathElement(url), want, got));
  }
  cleanup.path.clear();
  return path;
}

// Fetches checksums.txt before the signature and the signature before the archive, so a missing
// entry or a rejected signature costs no archive download. The archive is removed after
// extraction, whatever its outcome. The result tells whether the signature was verified.
errors::Result<bool> Updater::fetchVerified(const Context& ctx, const std::string& version, Writer& w) const {
  std::string prefix = releasePrefix(version);
  std::string name = archiveName(version);

  auto checksums = fetchText(ctx, prefix + "/checksums.txt");
  if (!checksums) return errors::Fail(errors::Errorf("%w: %w", ErrResolve, checksums.error()));
  OSTREL_TRY_ASSIGN(const auto want, checksumFor(*checksums, name));
  OSTREL_TRY_ASSIGN(const bool verified, verifySignature(ctx, prefix, *checksums));
  OSTREL_TRY_ASSIGN(const auto archive, downloadArchive(ctx, prefix + "/" + name, want));
  removeOnExit cleanup{fsys(), archive};
  // Extraction gets the same maxBytes limit as the download.
  OSTREL_TRY(extractBinary(archive, w, opts.maxBytes));
  return verified;
}

}  // namespace ostrel::selfupdate
