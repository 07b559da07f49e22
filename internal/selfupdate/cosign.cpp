/*
 * Runs an external cosign to check a signed release bundle. state looks cosign up on PATH and runs
 * "cosign version" under a short timeout. A usable cosign is one that exits without error and
 * reports a major version of at least 3, read by cosignMajor from a GitVersion line. verify runs
 * "cosign verify-blob" under a longer timeout. On failure, verify wraps the run's error together
 * with the tool's output after sanitize has stripped control characters and capped its length.
 */
#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "internal/platform/text/text.h"
#include "internal/selfupdate/process.h"
#include "internal/selfupdate/selfupdate.h"

namespace ostrel::selfupdate {

namespace {

constexpr auto kProbeTimeout = std::chrono::seconds(5);
constexpr auto kVerifyTimeout = std::chrono::seconds(120);
// A limit in kept characters (runes), not bytes; dropped control characters do not count towards
// it.
constexpr int kMaxSanitized = 512;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

const std::string_view kCertificateIdentityRegexp =
    R"(^https://github\.com/ostrel/ostrelctl/\.github/workflows/release\.ya?ml@refs/tags/v.*$)";
const std::string_view kCertificateOIDCIssuer = "https://token.actions.githubusercontent.com";

// Tries each "GitVersion:" in turn and skips spaces and an optional 'v'. A match needs digits
// followed by '.', so "GitVersion:    v3.0.2" gives 3 and "GitVersion: 12.1.0" gives 12. Returns
// -1 when no occurrence qualifies.
long long cosignMajor(std::string_view out) {
  static constexpr std::string_view kKey = "GitVersion:";
  for (std::size_t at = out.find(kKey); at != std::string_view::npos; at = out.find(kKey, at + 1)) {
    std::size_t i = at + kKey.size();
    while (i < out.size() && platform::text::IsASCIISpace(out[i])) ++i;
    if (i < out.size() && out[i] == 'v') ++i;
    std::size_t digits = i;
    while (i < out.size() && isDigit(out[i])) ++i;
    // No digits, or digits not followed by a dot, means this occurrence is not a version, so the
    // search moves to the next one.
    if (i == digits || i >= out.size() || out[i] != '.') continue;
    long long major = 0;
    for (std::size_t k = digits; k < i; ++k) {
      // A number that does not fit is no version at all.
      if (major > (std::numeric_limits<long long>::max() - 9) / 10) return -1;
      major = major * 10 + (out[k] - '0');
    }
    return major;
  }
  return -1;
}

// Keeps tab and newline but drops every other C0 control and C1 (0x7F to 0x9F) character. For
// example, "\r\n\033[31m" becomes "\n[31m", and the output stops after 512 kept characters.
std::string sanitize(std::string_view s) {
  std::string out;
  int copied = 0;
  while (!s.empty() && copied < kMaxSanitized) {
    auto d = platform::text::DecodeRune(s);
    // The input advances by the decoded length in bytes, not by one character.
    s.remove_prefix(static_cast<std::size_t>(d.size));
    char32_t r = d.rune;
    bool control = r < 0x20 || (r >= 0x7F && r <= 0x9F);
    if (control && r != '\t' && r != '\n') continue;
    platform::text::AppendRune(out, r);
    ++copied;
  }
  return out;
}

cosignState cosignVerifier::state(const platform::context::Context& ctx) {
  std::string path = lookPath("cosign");
  // The tests show a file that is not executable also comes back as absent.
  if (path.empty()) return cosignAbsent;
  auto probe = runProcess(ctx.WithTimeout(kProbeTimeout), path, {"cosign", "version"});
  // A probe that exits non-zero or is killed marks cosign unusable, even if it printed a version 3
  // line.
  if (probe.err) return cosignUnusable;
  long long major = cosignMajor(probe.output);
  // A missing or unparsable version (-1) counts as unusable, as does any major below 3.
  return major >= 3 ? cosignUsable : cosignUnusable;
}

errors::Status cosignVerifier::verify(const platform::context::Context& ctx, const std::string& bundlePath,
                                      const std::string& blobPath, const std::string& identityRegexp,
                                      const std::string& oidcIssuer) {
  std::string path = lookPath("cosign");
  processResult run;
  if (path.empty()) {
    // A cosign missing at verify time gets an exec-style not-found error, so the caller sees the
    // same wrapped form as for a failed run.
    run.err = errors::New("exec: \"cosign\": executable file not found in $PATH");
  } else {
    run = runProcess(ctx.WithTimeout(kVerifyTimeout), path,
                     {"cosign", "verify-blob", "--bundle", bundlePath, "--certificate-identity-regexp", identityRegexp,
                      "--certificate-oidc-issuer", oidcIssuer, blobPath});
  }
  if (!run.err) return {};
  // The message reads like "cosign verify-blob: exit status 1: " followed by the sanitized output.
  return errors::Fail(errors::Errorf("cosign verify-blob: %w: %s", run.err, sanitize(run.output)));
}

}  // namespace ostrel::selfupdate
