/*
 * Defines the client's error values and the constructors of the typed errors that carry a payload.
 * Base values are plain errors; derived ones are made with %w, so errors::Is matches both a
 * derived value and its base. Each constructor builds the final text up front and attaches its
 * payload with WithPayload over the wrapped error, so the chain stays searchable. RetryAfter reads
 * payloads back with errors::As.
 */
#include "internal/bff/errors/errors.h"

namespace ostrel::bff {

namespace json = platform::json;

const errors::Error ErrUnauthorized = errors::New("bff: unauthorized");
const errors::Error ErrForbidden = errors::New("bff: insufficient permissions");
const errors::Error ErrBadRequest = errors::New("bff: bad request");
const errors::Error ErrBaseVersionConflict = errors::New("bff: base version conflict");
const errors::Error ErrValidationFailed = errors::New("bff: validation failed");
const errors::Error ErrRateLimited = errors::New("bff: rate limited");
const errors::Error ErrRequestTooLarge = errors::New("bff: request too large");
const errors::Error ErrServiceUnavailable = errors::New("bff: service unavailable");
const errors::Error ErrTokenUnavailable = errors::New("bff: could not obtain an access token");
const errors::Error ErrTimeout = errors::New("bff: request timed out");
const errors::Error ErrMalformedResponse = errors::New("bff: malformed server response");
const errors::Error ErrOutcomeIndeterminate = errors::New("bff: outcome indeterminate");
// These derived values read their bases during static initialization. Within one file that runs in
// definition order, so they must stay below the bases they wrap.
const errors::Error ErrTransport = errors::Errorf("%w: transport", ErrServiceUnavailable);
const errors::Error ErrVerificationBusy = errors::Errorf("%w: verification busy", ErrRateLimited);
const errors::Error ErrVerificationUnavailable =
    errors::Errorf("%w: verification unavailable", ErrServiceUnavailable);
const errors::Error ErrVerificationNotFound = errors::Errorf("%w: verification not found", ErrBadRequest);

// For example, ("X","") gives "X", ("","m") gives "m", and two empty inputs give "".
std::string codeAndMessage(std::string_view code, std::string_view message) {
  if (!code.empty() && !message.empty()) return std::string(code) + ": " + std::string(message);
  if (!code.empty()) return std::string(code);
  return std::string(message);
}

void WriteJSON(json::Writer& w, const ErrorDetail& d) {
  w.BeginObject();
  auto text = [&](std::string_view key, const std::string& v) {
    if (!v.empty()) w.Key(key).String(v);
  };
  text("category", d.Category);
  text("key", d.Key);
  text("field", d.Field);
  text("path", d.Path);
  text("message", d.Message);
  // A zero size is left out like an absent one, matching intMember's reading of an absent member
  // as 0.
  if (d.LimitBytes != 0) w.Key("limitBytes").Int(d.LimitBytes);
  if (d.ObservedBytes != 0) w.Key("observedBytes").Int(d.ObservedBytes);
  w.EndObject();
}

errors::Error NewAdvisedError(std::string code, std::string advice, const errors::Error& err) {
  std::string text = err.Text() + " \u2014 " + advice;
  return errors::WithPayload<AdvisedError>(std::move(text), {err}, AdvisedError{std::move(code), std::move(advice)});
}

std::string ValidationError::Error() const {
  std::string detail = codeAndMessage(Code, Message);
  // With no code or message, the count stands in, e.g. "bff: validation failed: POST <url>: 3
  // detail(s)".
  if (detail.empty()) detail = errors::Sprintf("%d detail(s)", static_cast<long long>(Details.size()));
  return errors::Sprintf("%s: %s %s: %s", ErrValidationFailed.Text(), Method, Path, detail);
}

errors::Error NewValidationError(ValidationError v) {
  std::string text = v.Error();
  // Wraps ErrValidationFailed, not an answer error, so the text comes wholly from Error().
  return errors::WithPayload<ValidationError>(std::move(text), {ErrValidationFailed}, std::move(v));
}

errors::Error newRetryableError(const errors::Error& err, Duration retryAfter) {
  // The marker keeps the wrapped text unchanged, so marking never alters what the user sees.
  return errors::WithPayload<RetryHint>(err.Text(), {err}, RetryHint{retryAfter});
}

Duration RetryAfter(const errors::Error& err) {
  const RetryHint* h = errors::As<RetryHint>(err);
  return h ? h->RetryAfter() : Duration::zero();
}

errors::Error VerificationFailure(const domain::Verification& run) {
  std::string code, message;
  // A run without an error leaves the code empty, which falls through to the support advice.
  if (run.Error) {
    code = run.Error->Code;
    message = run.Error->Message;
  }
  // An empty message adds no ": " suffix.
  std::string detail = errors::Sprintf("verification %s failed", run.ID);
  if (!message.empty()) detail += ": " + message;
  if (code == "VERIFICATION_UNAVAILABLE") {
    return NewAdvisedError(code, "boundary verification could not run for this account; try again later",
                           errors::Errorf("%w: %s", ErrVerificationUnavailable, detail));
  }
  if (code == "VERIFICATION_BUSY") {
    return NewAdvisedError(code, "the account was too busy for this run to start; re-run when it is quieter",
                           errors::Errorf("%w: %s", ErrVerificationBusy, detail));
  }
  return NewAdvisedError(code, "the analysis failed; contact Ostrel support with verification id " + run.ID,
                         errors::Errorf("%w: %s", ErrServiceUnavailable, detail));
}

}  // namespace ostrel::bff
