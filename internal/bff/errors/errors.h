// The service client's error values and the typed errors that carry more
// than a value: a remedy (AdvisedError), the service's rejection of a
// resource set (ValidationError), the sizes of a refused request
// (tooLargeError) and the retry marker with the server's hint (RetryHint).
// Consumers decide by the values an error wraps, never by its text. They sit
// below the client, so that the engines and the entry point use them without
// linking the client itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/domain/domain.h"
#include "internal/errors/errors.h"
#include "internal/platform/json/json.h"

namespace ostrel::bff {

using Duration = std::chrono::nanoseconds;

extern const errors::Error ErrUnauthorized;          // "bff: unauthorized"
extern const errors::Error ErrForbidden;             // "bff: insufficient permissions"
extern const errors::Error ErrBadRequest;            // "bff: bad request"
extern const errors::Error ErrBaseVersionConflict;   // "bff: base version conflict"
extern const errors::Error ErrValidationFailed;      // "bff: validation failed"
extern const errors::Error ErrRateLimited;           // "bff: rate limited"
extern const errors::Error ErrRequestTooLarge;       // "bff: request too large"
extern const errors::Error ErrServiceUnavailable;    // "bff: service unavailable"
extern const errors::Error ErrTokenUnavailable;      // "bff: could not obtain an access token"
extern const errors::Error ErrTimeout;               // "bff: request timed out"
extern const errors::Error ErrMalformedResponse;     // "bff: malformed server response"
extern const errors::Error ErrOutcomeIndeterminate;  // "bff: outcome indeterminate"
// Derived values: each wraps the value named in its text.
extern const errors::Error ErrTransport;                // "bff: service unavailable: transport"
extern const errors::Error ErrVerificationBusy;         // "bff: rate limited: verification busy"
extern const errors::Error ErrVerificationUnavailable;  // "bff: service unavailable: verification unavailable"
extern const errors::Error ErrVerificationNotFound;     // "bff: bad request: verification not found"

// One detail of an error answer.
struct ErrorDetail {
  std::string Category;
  std::string Key;
  std::string Field;
  std::string Path;
  std::string Message;
  std::int64_t LimitBytes = 0;
  std::int64_t ObservedBytes = 0;
  bool operator==(const ErrorDetail&) const = default;
};

// Writes a detail with its empty texts and zero numbers left out.
void WriteJSON(platform::json::Writer& w, const ErrorDetail& d);

// Payload of an error with a remedy: the entry point shows Advice as the whole
// failure message. The error's text is the wrapped text, " — " and the advice.
struct AdvisedError {
  std::string Code;
  std::string Advice;
};
errors::Error NewAdvisedError(std::string code, std::string advice, const errors::Error& err);

// Payload of the service's rejection of a request; the error wraps ErrValidationFailed.
struct ValidationError {
  std::string Method;
  std::string Path;  // the full request URL
  std::string Code;
  std::string Message;
  std::vector<ErrorDetail> Details;
  std::string Error() const;
};
errors::Error NewValidationError(ValidationError v);

// Payload of the retry marker: the failure is transient, and the server asked
// to wait at least RetryAfter (zero when it named no time). The marked error
// has the text of the failure it wraps.
struct RetryHint {
  Duration retryAfter{0};
  Duration RetryAfter() const { return retryAfter; }
};
errors::Error newRetryableError(const errors::Error& err, Duration retryAfter);

// Payload of a request-too-large failure with the service's sizes.
struct tooLargeError {
  std::int64_t limitBytes = 0;
  std::int64_t observedBytes = 0;
  // The limit first, then the observed size.
  std::pair<std::int64_t, std::int64_t> SizeLimit() const { return {limitBytes, observedBytes}; }
};

// The retry hint carried anywhere in err's wrap chain, zero when none.
Duration RetryAfter(const errors::Error& err);

// The advised error of a run that ended "failed".
errors::Error VerificationFailure(const domain::Verification& run);

// code ": " message, either alone, or empty.
std::string codeAndMessage(std::string_view code, std::string_view message);

}  // namespace ostrel::bff
