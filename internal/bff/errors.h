// How the client reads an answer whose status is not 2xx: the status and
// the error envelope choose one of the error values of
// internal/bff/errors/errors.h, its text, its advice and whether it may be
// retried.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/bff/errors/errors.h"
#include "internal/bff/redact.h"
#include "internal/errors/errors.h"
#include "internal/platform/http/http.h"
#include "internal/platform/log/log.h"

namespace ostrel::bff {

// The Retry-After hint in whole seconds; 0 for anything else (HTTP dates
// included). A hint too large to represent saturates at kMaxRetryAfter; the
// caller's deadline still bounds the wait.
inline constexpr Duration kMaxRetryAfter = std::chrono::hours(24 * 365 * 10);
Duration parseRetryAfter(std::string_view header);

// The detail text: code ": " message, either alone, or "status %d".
std::string errorDetail(std::string_view code, std::string_view message, int status);
// The error value of an answer: the code decides first, then the status.
errors::Error statusSentinel(std::string_view code, int status);
bool idempotencyRejected(const std::vector<ErrorDetail>& details);
const ErrorDetail* firstSizeDetail(const std::vector<ErrorDetail>& details);
std::string activeVerificationID(const std::vector<ErrorDetail>& details);
// 1 to 128 bytes of letters, decimal digits (Unicode), "-" and "_".
bool looksLikeRunID(std::string_view s);

// Turns an answer whose status is not 2xx into exactly one error. The
// redactor, when given, cuts the credentials out of everything the server's
// body contributes.
errors::Error responseError(const platform::log::Logger& log, const platform::http::Response& resp,
                            std::string_view method, std::string_view url, const Redactor* redactor = nullptr);

}  // namespace ostrel::bff
