/*
 * Turns an HTTP answer whose status is not 2xx into a single error. The body is parsed leniently
 * into an envelope of code, message and details. A redacted copy of that envelope supplies every
 * text that is logged or shown. The unredacted code and details choose the error value, the
 * advice, the size payload and the retry marker. responseError strings these steps together; the
 * JSON helpers above it never fail, and turn absent or mistyped members into empty strings or
 * zero.
 */
#include "internal/bff/errors.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "internal/platform/text/text.h"

namespace ostrel::bff {

namespace json = platform::json;

namespace {

#include "internal/bff/unicode_tables.inc"

// Binary search over a table of inclusive ranges, which must be sorted by first and must not
// overlap. upper_bound finds the first range starting above r, so only the range before it can
// hold r. With {(10,20),(30,40)}: r = 35 lands past the end and steps back to (30,40), giving
// true. r = 25 lands on (30,40) and steps back to (10,20), where 25 > 20 gives false.
template <std::size_t N>
bool inRanges(const std::pair<char32_t, char32_t> (&table)[N], char32_t r) {
  auto it = std::upper_bound(std::begin(table), std::end(table), r,
                             [](char32_t v, const std::pair<char32_t, char32_t>& p) { return v < p.first; });
  // r lies below the start of the first range, so no range can hold it.
  if (it == std::begin(table)) return false;
  --it;
  return r >= it->first && r <= it->second;
}

// A member by its exact key, else by a key that differs only in letter case.
const json::Value* member(const json::Value& obj, std::string_view key) {
  // An exact key wins over a case-folded one. Among folded matches, the first in member order
  // wins.
  if (!obj.IsObject()) return nullptr;
  if (const json::Value* v = obj.Find(key)) return v;
  for (const auto& m : obj.members) {
    if (platform::text::EqualFoldASCII(m.key, key)) return &m.value;
  }
  return nullptr;
}

std::string textMember(const json::Value& obj, std::string_view key) {
  const json::Value* v = member(obj, key);
  // Empty both when the member is absent and when it is not a string, so callers cannot tell those
  // cases from an empty text.
  return v && v->IsString() ? v->text : std::string();
}

std::int64_t intMember(const json::Value& obj, std::string_view key) {
  const json::Value* v = member(obj, key);
  if (!v || v->kind != json::Value::Kind::Number) return 0;
  const std::string& lit = v->text;
  // Only integer literals count: "1.5" or "1e3" give 0 rather than a truncated value.
  if (lit.empty() || lit.find_first_of(".eE") != std::string::npos) return 0;
  // strtoll sets errno only on failure, so a stale ERANGE from an earlier call must be cleared
  // first.
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(lit.c_str(), &end, 10);
  // Overflow and trailing characters also give 0, so 0 stands for "no size" throughout.
  if (errno == ERANGE || !end || *end != '\0') return 0;
  return n;
}

// The decoded error body; each part stays empty or zero when the body lacks it.
struct envelope {
  std::string code;
  std::string message;
  std::vector<ErrorDetail> details;
};

// Whatever of the envelope can be read; nothing here is an error.
envelope decodeEnvelope(std::string_view body) {
  envelope env;
  auto root = json::Parse(body);
  // An unparsable or empty body leaves everything empty, so responseError decides by the status
  // alone.
  if (!root) return env;
  const json::Value* e = member(*root, "error");
  if (!e || !e->IsObject()) return env;
  env.code = textMember(*e, "code");
  env.message = textMember(*e, "message");
  if (const json::Value* ds = member(*e, "details"); ds && ds->IsArray()) {
    for (const json::Value& item : ds->items) {
      ErrorDetail d;
      if (item.IsObject()) {
        d.Category = textMember(item, "category");
        d.Key = textMember(item, "key");
        d.Field = textMember(item, "field");
        d.Path = textMember(item, "path");
        d.Message = textMember(item, "message");
        d.LimitBytes = intMember(item, "limitBytes");
        d.ObservedBytes = intMember(item, "observedBytes");
      }
      // Items that are not objects still add a default detail, so the count matches the array
      // length. That count feeds the 422 rejection test and the "detail(s)" text.
      env.details.push_back(std::move(d));
    }
  }
  return env;
}

// The envelope's texts as they are shown, cut once decoded, where no escaped
// spelling can hide a credential; the decisions read the envelope as sent.
envelope shownEnvelope(envelope env, const Redactor* redactor) {
  if (!redactor) return env;
  env.code = redactor->Text(std::move(env.code));
  env.message = redactor->Text(std::move(env.message));
  for (auto& d : env.details) {
    for (std::string* t : {&d.Category, &d.Key, &d.Field, &d.Path, &d.Message}) *t = redactor->Text(std::move(*t));
  }
  return env;
}

// Gives a remedy for each code it knows and an empty string for any other, which leaves the error
// unadvised. The details and the redactor matter only for VERIFICATION_BUSY.
std::string adviceFor(std::string_view code, const std::vector<ErrorDetail>& details, const Redactor* redactor) {
  if (code == "BATCH_TIMEOUT") {
    return "the evaluator's deadline expired; run fewer cases per invocation by passing suite paths, e.g. "
           "`boundaries test tests/<subset>`";
  }
  if (code == "APPLY_PLAN_MISMATCH") {
    return "the computed change set no longer reproduces the target manifest (client drift); re-run diff";
  }
  if (code == "EDIT_PATH_FORBIDDEN") {
    return "this account is not on the CLI edit path; an account admin must enable power mode";
  }
  if (code == "VERIFICATION_BUSY") {
    // The id comes from unredacted details, so it is redacted before being shown. Without an id, a
    // busy answer reads as throttling, and only then can responseError mark it retryable.
    std::string id = activeVerificationID(details);
    if (!id.empty()) {
      if (redactor) id = redactor->Text(std::move(id));
      return errors::Sprintf(
          "another verification is already running for this account (%s); it is analyzing a different candidate "
          "\u2014 wait for it to finish, or read it with `--verification-id %s`",
          id, id);
    }
    return "verification requests are being throttled; try again in a moment";
  }
  if (code == "VERIFICATION_UNAVAILABLE") {
    return "boundary verification is not available for this account yet; it is still being rolled out \u2014 try "
           "again later, and contact Ostrel support if it persists";
  }
  if (code == "VERIFICATION_NOT_FOUND") {
    return "no verification with that id for this account; ids are kept for 24 hours, so this one may have expired";
  }
  if (code == "HASH_VERSION_MISMATCH") return "client and server hash versions differ; upgrade ostrelctl";
  return {};
}

}  // namespace

// Accepts only an optional '+' followed by decimal digits after trimming; dates, negatives and
// fractions give zero. The running value is checked against the cap after each digit, so it stays
// far below the long long limit. For example, " +120 " yields 120 seconds.
Duration parseRetryAfter(std::string_view header) {
  std::string_view s = platform::text::TrimASCIISpace(header);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return Duration::zero();
  constexpr auto maxSeconds = std::chrono::duration_cast<std::chrono::seconds>(kMaxRetryAfter).count();
  long long secs = 0;
  for (char c : s) {
    secs = secs * 10 + (c - '0');
    // A hint beyond any sensible wait saturates rather than overflowing.
    if (secs >= maxSeconds) return kMaxRetryAfter;
  }
  // "0" or "000" give zero, the same as no hint.
  if (secs <= 0) return Duration::zero();
  return std::chrono::seconds(secs);
}

// For example, code "X" with an empty message gives "X"; an empty code and message with status 503
// give "status 503".
std::string errorDetail(std::string_view code, std::string_view message, int status) {
  std::string d = codeAndMessage(code, message);
  if (d.empty()) d = errors::Sprintf("status %d", status);
  return d;
}

// Known codes override the status: SYNC_BATCH_TOO_LARGE on a 400 still gives ErrRequestTooLarge.
// Unlisted 4xx statuses give ErrBadRequest. Every other status, including 5xx and anything outside
// 400–499, gives ErrServiceUnavailable.
errors::Error statusSentinel(std::string_view code, int status) {
  if (code == "SYNC_BATCH_TOO_LARGE") return ErrRequestTooLarge;
  if (code == "VERIFICATION_BUSY") return ErrVerificationBusy;
  if (code == "VERIFICATION_UNAVAILABLE") return ErrVerificationUnavailable;
  if (code == "VERIFICATION_NOT_FOUND") return ErrVerificationNotFound;
  switch (status) {
    case 401: return ErrUnauthorized;
    case 403: return ErrForbidden;
    case 412: return ErrBaseVersionConflict;
    case 422: return ErrValidationFailed;
    case 429: return ErrRateLimited;
    case 413: return ErrRequestTooLarge;
    default: break;
  }
  if (status >= 400 && status <= 499) return ErrBadRequest;
  return ErrServiceUnavailable;
}

bool idempotencyRejected(const std::vector<ErrorDetail>& details) {
  // Case-sensitive, exact comparison on Field only.
  return std::any_of(details.begin(), details.end(), [](const ErrorDetail& d) { return d.Field == "Idempotency-Key"; });
}

const ErrorDetail* firstSizeDetail(const std::vector<ErrorDetail>& details) {
  for (const auto& d : details) {
    // A detail carrying just one of the two sizes still counts; the other reads as 0.
    if (d.LimitBytes > 0 || d.ObservedBytes > 0) return &d;
  }
  return nullptr;
}

// When Field or Key names an id field, the id sits in Message; otherwise Key itself is tried. The
// first trimmed candidate that passes looksLikeRunID wins. For example, {Field "runId", Message "
// run-5 "} gives "run-5". The result is empty when no candidate passes.
std::string activeVerificationID(const std::vector<ErrorDetail>& details) {
  for (const auto& d : details) {
    std::string_view candidate;
    if (d.Field == "verificationId" || d.Field == "runId") {
      candidate = d.Message;
    } else if (d.Key == "verificationId" || d.Key == "runId") {
      candidate = d.Message;
    } else {
      candidate = d.Key;
    }
    candidate = platform::text::TrimASCIISpace(candidate);
    if (looksLikeRunID(candidate)) return std::string(candidate);
  }
  return {};
}

bool looksLikeRunID(std::string_view s) {
  // The limit is in bytes, so multibyte letters allow fewer than 128 characters.
  if (s.empty() || s.size() > 128) return false;
  while (!s.empty()) {
    auto d = platform::text::DecodeRune(s);
    // A replacement rune of size 1 marks a byte that is not valid UTF-8.
    if (d.rune == platform::text::kReplacementChar && d.size == 1) return false;
    char32_t r = d.rune;
    if (r != '-' && r != '_' && !inRanges(kLetterRanges, r) && !inRanges(kDigitRanges, r)) return false;
    s.remove_prefix(static_cast<std::size_t>(d.size));
  }
  return true;
}

errors::Error responseError(const platform::log::Logger& log, const platform::http::Response& resp,
                            std::string_view method, std::string_view url, const Redactor* redactor) {
  // The body was read through the transport's cap; a failed read keeps what arrived.
  envelope env = decodeEnvelope(resp.Body);
  // Decisions compare the unredacted code with fixed codes, so redaction cannot change which
  // branch is taken.
  const std::string& code = env.code;
  const envelope shown = shownEnvelope(env, redactor);
  log.Debug("bff request failed", {{"method", method}, {"url", url}, {"status", resp.Status}, {"code", shown.code}});

  // A rejection is INVALID_SYNC_REQUEST at any status, or a 422 naming VALIDATION_FAILED or
  // carrying any detail. A 422 with another code and no details still maps to ErrValidationFailed
  // through statusSentinel, but without the details payload.
  bool rejection = code == "INVALID_SYNC_REQUEST" ||
                   (resp.Status == 422 && (code == "VALIDATION_FAILED" || !env.details.empty()));
  if (rejection) {
    // A detail on Idempotency-Key turns the rejection into an advised bad request instead of a
    // validation error.
    if (idempotencyRejected(env.details)) {
      return NewAdvisedError(code,
                             "this verification key is already bound to a different request; the account changed "
                             "underneath it \u2014 re-run to submit the current set",
                             errors::Errorf("%w: %s %s: %s", ErrBadRequest, method, url,
                                            codeAndMessage(shown.code, shown.message)));
    }
    return NewValidationError(
        ValidationError{std::string(method), std::string(url), shown.code, shown.message, shown.details});
  }

  errors::Error err = errors::Errorf("%w: %s %s: %s", statusSentinel(code, resp.Status), method, url,
                                     errorDetail(shown.code, shown.message, resp.Status));
  // The advice wraps the sentinel error, so errors::Is still matches it, and its text gains " — "
  // and the advice.
  if (std::string advice = adviceFor(code, env.details, redactor); !advice.empty()) {
    err = NewAdvisedError(code, std::move(advice), err);
  }
  // errors::Is looks through the advice wrapper. The size payload wraps the whole error and is
  // added only when some detail has a size. For example, limit 1000 and observed 2000 append
  // "(limit 1000 bytes, observed 2000)".
  if (errors::Is(err, ErrRequestTooLarge)) {
    if (const ErrorDetail* d = firstSizeDetail(env.details)) {
      errors::Error inner = errors::Errorf("%w (limit %d bytes, observed %d)", err,
                                           static_cast<long long>(d->LimitBytes),
                                           static_cast<long long>(d->ObservedBytes));
      err = errors::WithPayload<tooLargeError>(inner.Text(), {inner}, tooLargeError{d->LimitBytes, d->ObservedBytes});
    }
  }
  // Only 429 and 5xx can be transient. Too-large requests, BATCH_TIMEOUT (whose advice is to split
  // the run) and a busy answer naming a running verification are excluded.
  bool transient = (resp.Status == 429 || (resp.Status >= 500 && resp.Status <= 599)) &&
                   !errors::Is(err, ErrRequestTooLarge) && code != "BATCH_TIMEOUT" &&
                   !(code == "VERIFICATION_BUSY" && !activeVerificationID(env.details).empty());
  // A Retry-After that is not a plain number still marks the error retryable, with a zero wait.
  if (transient) return newRetryableError(err, parseRetryAfter(resp.Header.Get("Retry-After")));
  return err;
}

}  // namespace ostrel::bff
