/*
 * Turns a failed command's error into an exit code, a message, an optional hint and a report on
 * standard error. Each decision scans a static table with errors::Is, or looks for a payload with
 * errors::As, so an error is classified by what it wraps at any depth and the first matching row
 * wins. userFacing tries carried advice, then cancellation, then the message table, and otherwise
 * shows the error's text minus one component prefix. writeError sends a service rejection to its
 * own renderer, JSON mode to writeJSONError, and otherwise writes text lines in one call.
 */
#include "cmd/ostrelctl/report.h"

#include <optional>
#include <utility>
#include <vector>

#include "internal/bff/errors/errors.h"
#include "internal/config/config.h"
#include "internal/platform/context/context.h"
#include "internal/platform/http/http.h"
#include "internal/render/findings.h"
#include "internal/selfupdate/selfupdate.h"
#include "internal/skill/skill.h"
#include "internal/store/store.h"
#include "internal/tester/tester.h"

namespace ostrel::main {

namespace {

// ---- the tables ----
// Later components add their values here, one row each.

struct exitRow {
  int code;
  const errors::Error* value;
};

// Tested in this order: by code from 2 to 9, within a code as listed. Keep
// the rows sorted by code.
const std::vector<exitRow>& exitRows() {
  // Because exitCode returns on the first match, an error wrapping both cli::ErrTestFailures (8)
  // and cli::ErrUsage (2) exits with 2, whatever order the two were wrapped in.
  static const std::vector<exitRow> rows = {
      {2, &config::ErrConfig},
      {2, &cli::ErrUsage},
      {2, &tester::ErrNoSuites},
      {2, &store::ErrStoreNotInitialized},
      {2, &skill::ErrEditedLocally},
      {3, &bff::ErrUnauthorized},
      {3, &bff::ErrForbidden},
      {4, &bff::ErrBaseVersionConflict},
      {5, &bff::ErrValidationFailed},
      {5, &store::ErrInvalidContent},
      {5, &store::ErrUnsupportedLayout},
      {5, &cli::ErrValidateFindings},
      {5, &cli::ErrHealthFindings},
      {5, &tester::ErrInvalidSuite},
      {5, &tester::ErrInvalidFixture},
      {5, &tester::ErrUnsafePath},
      {5, &skill::ErrUnsafeBundlePath},
      {6, &bff::ErrRequestTooLarge},
      {6, &tester::ErrSuiteTooLarge},
      {6, &tester::ErrPackTooLarge},
      {7, &selfupdate::ErrUpdateAvailable},
      {8, &cli::ErrTestFailures},
      {9, &cli::ErrHealthTimeout},
  };
  return rows;
}

// Outcomes the command has already rendered.
const std::vector<const errors::Error*>& silentValues() {
  // Matched with errors::Is, so added context keeps an outcome silent, while a new error that only
  // has the same text is not silent.
  static const std::vector<const errors::Error*> rows = {
      &cli::ErrValidateFindings,
      &cli::ErrTestFailures,
      &cli::ErrHealthFindings,
      &cli::ErrHealthTimeout,
      &selfupdate::ErrUpdateAvailable,
  };
  return rows;
}

struct messageRow {
  const errors::Error* value;
  std::string message;
  bool withCause;  // append the foreign cause of a transport failure
  bool withSize;   // append the observed size and the limit
};

// Consulted in order; a derived value comes before the value it wraps.
const std::vector<messageRow>& messageRows() {
  // Values without a row, such as config::ErrConfig or selfupdate::ErrCannotReplace, fall through
  // to their own text in userFacing.
  static const std::vector<messageRow> rows = {
      {&bff::ErrForbidden,
       "this account API key is not allowed to run this command; `push` requires the operator role, every other "
       "command requires viewer",
       false, false},
      {&bff::ErrUnauthorized,
       "could not authenticate; check OSTREL_CLIENT_ID and OSTREL_CLIENT_SECRET, and that the key belongs to the "
       "account you passed",
       false, false},
      {&bff::ErrTransport, "could not connect; check your network, proxy and certificate trust", true, false},
      {&bff::ErrRateLimited, "too many requests; wait a moment and try again", false, false},
      {&bff::ErrTokenUnavailable, "could not obtain an access token; the identity provider did not respond", false,
       false},
      {&bff::ErrServiceUnavailable, "Ostrel is not reachable right now; try again shortly", false, false},
      {&bff::ErrTimeout, "the request took too long; try again, or split the work into smaller runs", false, false},
      {&bff::ErrBaseVersionConflict, "the account changed while this command was running; run it again", false,
       false},
      {&bff::ErrOutcomeIndeterminate,
       "the change may or may not have been applied; run `ostrelctl boundaries diff` to see the account's current "
       "state",
       false, false},
      {&bff::ErrMalformedResponse,
       "Ostrel returned a response this version cannot read; try updating with `ostrelctl update`", false, false},
      {&bff::ErrRequestTooLarge, "this change set is too large for one request", false, true},
      {&bff::ErrValidationFailed, "Ostrel rejected the local files as invalid", false, false},
      {&bff::ErrBadRequest, "Ostrel rejected this request; try updating with `ostrelctl update`", false, false},
      {&selfupdate::ErrResolve, "could not find a release to update to; check your network and try again", false,
       false},
      {&selfupdate::ErrSignature,
       "the update's signature could not be verified, so nothing was installed; this release may not be signed, or "
       "cosign could not check it",
       false, false},
      {&selfupdate::ErrChecksum,
       "the downloaded update did not match its published checksum and was discarded; nothing was installed", false,
       false},
      {&selfupdate::ErrSizeLimit,
       "the downloaded update was larger than expected and was discarded; nothing was installed", false, false},
      {&selfupdate::ErrArchive, "the downloaded update could not be read and was discarded; nothing was installed",
       false, false},
      {&selfupdate::ErrVerification,
       "the downloaded update failed verification and was discarded; nothing was installed", false, false},
      {&selfupdate::ErrIncompleteDownload, "the update download did not finish; nothing was installed", false, false},
  };
  return rows;
}

// The host name of the built-in release distribution address.
std::string builtinDistHost() {
  auto u = platform::http::ParseURL(config::kBuiltinDistURL);
  return u ? u->Host : std::string();
}

struct hintRow {
  const errors::Error* value;
  std::string hint;
};

const std::vector<hintRow>& hintRows() {
  // Chosen separately from messages, so bff::ErrRequestTooLarge gets both a message and a hint,
  // and selfupdate::ErrCannotReplace gets a hint alone.
  static const std::vector<hintRow> rows = {
      {&tester::ErrPackTooLarge,
       "the boundaries alone exceed one request; reduce the pack, or ask for a higher evaluator limit"},
      {&tester::ErrSuiteTooLarge, "split the suite into fewer or smaller cases"},
      {&bff::ErrRequestTooLarge, "request too large — reduce the change set or ask to raise the cap"},
      {&selfupdate::ErrCannotReplace, "re-run with sudo, or reinstall into a writable directory with `--dir`"},
      {&selfupdate::ErrDevelopmentBuild,
       "development builds come from the edge GitHub prerelease, not " + builtinDistHost()},
  };
  return rows;
}

// The service client's own values, at which the search for a foreign cause
// stops; membership is by identity of the value itself.
const std::vector<const errors::Error*>& internalSentinels() {
  // Compared by SameAs on the error itself, not through errors::Is, so a wrapper such as
  // "bff::ErrTransport: POST x" is not a member and deepestForeign still looks inside it; only the
  // bare value ends the search.
  static const std::vector<const errors::Error*> rows = {
      &bff::ErrTransport,         &bff::ErrServiceUnavailable, &bff::ErrTokenUnavailable,
      &bff::ErrTimeout,           &bff::ErrRateLimited,        &bff::ErrUnauthorized,
      &bff::ErrForbidden,         &bff::ErrBadRequest,         &bff::ErrRequestTooLarge,
      &bff::ErrValidationFailed,  &bff::ErrBaseVersionConflict, &bff::ErrMalformedResponse,
      &bff::ErrOutcomeIndeterminate,
  };
  return rows;
}

// Each prefix includes the trailing space, so "store:x" keeps its text; only the start of the text
// is matched.
const std::string_view kPackagePrefixes[] = {"bff: ",  "tester: ",     "store: ", "config: ",
                                             "sync: ", "selfupdate: ", "skill: "};

bool isInternalSentinel(const errors::Error& err) {
  for (const errors::Error* v : internalSentinels()) {
    if (err.SameAs(*v)) return true;
  }
  return false;
}

// The HTTP client's error for a failed operation on a connection: the only
// foreign type looked for by type.
const errors::Error* networkOpError(const errors::Error& e) {
  return e.Payload<platform::http::OpError>() ? &e : nullptr;
}

// A remedy carried by the error is the whole message.
std::optional<std::string> remedy(const errors::Error& err) {
  // Advice anywhere in the chain replaces every other message, even a matching row: advice around
  // bff::ErrBadRequest is shown alone.
  if (const auto* a = errors::As<bff::AdvisedError>(err)) return a->Advice;
  return std::nullopt;
}

// The limit and the observed size of a too-large request.
std::optional<std::pair<std::int64_t, std::int64_t>> sizeLimit(const errors::Error& err) {
  // Limit first, observed size second: a limit of 10 and a size of 12 render as "12 bytes, over
  // the 10-byte limit".
  if (const auto* t = errors::As<bff::tooLargeError>(err)) return t->SizeLimit();
  return std::nullopt;
}

// A rejection by the service is rendered with its details in place of the report.
bool writeRejection(render::Stream& w, config::OutputMode mode, const errors::Error& err, int code) {
  // errors::As finds a rejection even under command context; returning true makes writeError skip
  // the message, hint and detail entirely.
  const auto* v = errors::As<bff::ValidationError>(err);
  if (!v) return false;
  (void)render::ValidationError(w, mode, *v, code);
  return true;
}

// Extra text needs its data: with no foreign cause, or with a size pair holding a zero such as
// limit 0 and size 12, the bare message is returned.
std::string completeRow(const messageRow& row, const errors::Error& err) {
  if (row.withCause) {
    if (std::string cause = transportCause(err); !cause.empty()) return row.message + ": " + cause;
  }
  if (row.withSize) {
    if (auto sizes = sizeLimit(err); sizes && sizes->first > 0 && sizes->second > 0) {
      return errors::Sprintf("%s: %d bytes, over the %d-byte limit", row.message, static_cast<long long>(sizes->second),
                             static_cast<long long>(sizes->first));
    }
  }
  return row.message;
}

}  // namespace

// Rows are sorted by code, so the lowest wrapped code wins; an error wrapping only
// platform::context::ErrCanceled matches no row and exits with 1.
int exitCode(const errors::Error& err) {
  if (!err) return 0;
  for (const auto& row : exitRows()) {
    if (errors::Is(err, *row.value)) return row.code;
  }
  return 1;
}

bool silent(const errors::Error& err) {
  for (const errors::Error* v : silentValues()) {
    if (errors::Is(err, *v)) return true;
  }
  return false;
}

// Returns after the first match: "bff: bff: twice" becomes "bff: twice", and "read tests: tester:
// x" is kept whole.
std::string stripPackagePrefixes(std::string_view text) {
  for (std::string_view p : kPackagePrefixes) {
    if (text.starts_with(p)) return std::string(text.substr(p.size()));
  }
  return std::string(text);
}

// Cancellation is checked before the table, so an interrupted download that also wraps
// selfupdate::ErrIncompleteDownload shows "interrupted" instead of that row's message.
std::string userFacing(const errors::Error& err) {
  if (auto advice = remedy(err)) return *advice;
  if (errors::Is(err, platform::context::ErrCanceled)) return "interrupted";
  for (const auto& row : messageRows()) {
    if (errors::Is(err, *row.value)) return completeRow(row, err);
  }
  return stripPackagePrefixes(err.Text());
}

std::string errorHint(const errors::Error& err) {
  for (const auto& row : hintRows()) {
    if (errors::Is(err, *row.value)) return row.hint;
  }
  return {};
}

// Null for a null error or a bare client sentinel. Otherwise a connection-operation payload
// anywhere in the chain wins; failing that, an error wrapping nothing is its own cause, and a
// wrapper returns the first non-null result among its wrapped errors, so "bff::ErrTransport: POST
// x" alone gives null.
errors::Error deepestForeign(const errors::Error& err) {
  if (!err) return {};
  if (isInternalSentinel(err)) return {};
  const errors::Error* netOp = nullptr;
  // The callback returns true exactly when the visited error carries the payload, so netOp stays
  // non-null only if the walk ended on such an error.
  errors::Walk(err, [&](const errors::Error& e) {
    netOp = networkOpError(e);
    return netOp != nullptr;
  });
  if (netOp) return *netOp;
  const auto& wrapped = err.Wrapped();
  if (wrapped.empty()) return err;
  for (const auto& w : wrapped) {
    if (errors::Error f = deepestForeign(w)) return f;
  }
  return {};
}

std::string transportCause(const errors::Error& err) {
  errors::Error f = deepestForeign(err);
  if (!f) return {};
  return stripPackagePrefixes(f.Text());
}

// detail is written only with diagnostics and when the raw text differs from the message; hint
// only when it is non-empty.
void writeJSONError(render::Stream& w, const errors::Error& err, int code, bool diagnostics) {
  std::string message = userFacing(err);
  std::string hint = errorHint(err);
  (void)render::writeJSON(w, [&](platform::json::Writer& j) {
    j.BeginObject();
    if (diagnostics && err.Text() != message) j.Key("detail").String(err.Text());
    j.Key("error").String(message);
    j.Key("exitCode").Int(code);
    if (!hint.empty()) j.Key("hint").String(hint);
    j.EndObject();
  });
}

// Text mode joins every line into one string and hands it to a single Write call, so the report is
// not split across writes.
void writeError(render::Stream& w, config::OutputMode mode, const errors::Error& err, int code, bool diagnostics) {
  if (writeRejection(w, mode, err, code)) return;
  if (mode == config::OutputMode::JSON) {
    writeJSONError(w, err, code, diagnostics);
    return;
  }
  std::string message = userFacing(err);
  // render::Plain turns each run of control characters into one space: "line1\nline2\x07\tend\r"
  // becomes "line1 line2 end ".
  std::string out = "ostrelctl: " + render::Plain(message) + "\n";
  if (std::string hint = errorHint(err); !hint.empty()) out += "hint: " + hint + "\n";
  if (diagnostics && err.Text() != message) out += "detail: " + render::Plain(err.Text()) + "\n";
  (void)w.Write(out);
}

// Works even when configuration failed: "json" selects the document, "JSON" does not, and an
// invalid "yaml" leaves the report in text.
config::OutputMode resolveOutput(const cli::Command& root) {
  return config::ResolveOutputMode(cli::RawFlags(root).Output);
}

// A debug level from --log-level, or from OSTREL_LOG_LEVEL when the flag is absent, turns on the
// detail line.
bool diagnosticsRequested(const cli::Command& root) {
  return config::DiagnosticsRequested(cli::RawFlags(root).LogLevel);
}

}  // namespace ostrel::main
