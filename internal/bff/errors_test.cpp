/*
 * Checks how responseError turns a failed HTTP answer into an error. Each test builds a response
 * with answer(), often with a JSON error body from envelope(), and maps it for POST kURL with a
 * discarding logger through mapped(). The checks cover the sentinel value found by errors::Is, the
 * exact error text, and the RetryHint, AdvisedError, ValidationError and tooLargeError payloads
 * found by errors::As. They also cover the wrap order of these payloads, how far a damaged
 * envelope is still read, the single debug log record, and the cutting of credentials through a
 * Redactor. Smaller tests pin down parseRetryAfter, activeVerificationID and looksLikeRunID.
 */
#include "internal/bff/errors.h"

#include <gtest/gtest.h>

#include "internal/platform/log/log.h"

namespace ostrel::bff {
namespace {

namespace http = platform::http;

// Every expected text quotes this as the request path, so changing it changes no expectation by
// hand.
const char* kURL = "https://api.example/v1-beta/boundaryConfiguration:apply";

// The Retry-After header is added only for a non-empty value, so the default leaves the header out
// entirely.
http::Response answer(int status, std::string body, std::string retryAfter = "") {
  http::Response r;
  r.Status = status;
  r.Body = std::move(body);
  if (!retryAfter.empty()) r.Header.Add("Retry-After", retryAfter);
  return r;
}

// Built by plain concatenation with no escaping: code and message must hold no quote or backslash.
// details is spliced in raw and must itself be JSON; the default "[]" is an empty list.
std::string envelope(const std::string& code, const std::string& message, const std::string& details = "[]") {
  return R"({"error":{"code":")" + code + R"(","message":")" + message + R"(","details":)" + details +
         R"(,"timestamp":"t","correlationId":"c"}})";
}

// Always uses method POST, kURL and no redactor, so every expected text in the tables can be
// written out literally.
errors::Error mapped(const http::Response& r) {
  return responseError(*platform::log::Logger::Discard(), r, "POST", kURL);
}

// value points at the sentinel that errors::Is must find, and text is compared whole. When advice
// is null, the error must carry no AdvisedError at all.
struct MapCase {
  const char* name;
  int status;
  std::string body;
  const errors::Error* value;
  std::string text;  // the whole error text
  bool retryable;
  const char* advice;  // nullptr: no advice
};

TEST(ResponseError, PicksTheValueTheTextTheAdviceAndWhetherToRetry) {
  const std::string u = kURL;
  const MapCase cases[] = {
      {"html 502", 502, "<html>bad gateway</html>", &ErrServiceUnavailable,
       "bff: service unavailable: POST " + u + ": status 502", true, nullptr},
      {"unknown code, no message", 404, envelope("NOT_FOUND", ""), &ErrBadRequest,
       "bff: bad request: POST " + u + ": NOT_FOUND", false, nullptr},
      {"message without code", 401, envelope("", "token expired"), &ErrUnauthorized,
       "bff: unauthorized: POST " + u + ": token expired", false, nullptr},
      {"forbidden", 403, envelope("FORBIDDEN", "no"), &ErrForbidden,
       "bff: insufficient permissions: POST " + u + ": FORBIDDEN: no", false, nullptr},
      {"conflict", 412, envelope("BASE_VERSION_CONFLICT", "moved"), &ErrBaseVersionConflict,
       "bff: base version conflict: POST " + u + ": BASE_VERSION_CONFLICT: moved", false, nullptr},
      {"422 without details is no rejection", 422, envelope("SOMETHING", "bad"), &ErrValidationFailed,
       "bff: validation failed: POST " + u + ": SOMETHING: bad", false, nullptr},
      {"rate limited", 429, envelope("RATE_LIMITED", "slow down"), &ErrRateLimited,
       "bff: rate limited: POST " + u + ": RATE_LIMITED: slow down", true, nullptr},
      {"413 without sizes", 413, "", &ErrRequestTooLarge, "bff: request too large: POST " + u + ": status 413",
       false, nullptr},
      {"too large by code, any status", 500, envelope("SYNC_BATCH_TOO_LARGE", "big"), &ErrRequestTooLarge,
       "bff: request too large: POST " + u + ": SYNC_BATCH_TOO_LARGE: big", false, nullptr},
      {"redirects are not followed", 301, "", &ErrServiceUnavailable,
       "bff: service unavailable: POST " + u + ": status 301", false, nullptr},
      {"other 4xx", 409, envelope("", ""), &ErrBadRequest, "bff: bad request: POST " + u + ": status 409", false,
       nullptr},
      {"verification not found", 404, envelope("VERIFICATION_NOT_FOUND", "gone"), &ErrVerificationNotFound,
       "bff: bad request: verification not found: POST " + u +
           ": VERIFICATION_NOT_FOUND: gone \u2014 no verification with that id for this account; ids are kept for "
           "24 hours, so this one may have expired",
       false,
       "no verification with that id for this account; ids are kept for 24 hours, so this one may have expired"},
      {"verification unavailable is advised and retried", 503, envelope("VERIFICATION_UNAVAILABLE", ""),
       &ErrVerificationUnavailable,
       "bff: service unavailable: verification unavailable: POST " + u +
           ": VERIFICATION_UNAVAILABLE \u2014 boundary verification is not available for this account yet; it is "
           "still being rolled out \u2014 try again later, and contact Ostrel support if it persists",
       true,
       "boundary verification is not available for this account yet; it is still being rolled out \u2014 try "
       "again later, and contact Ostrel support if it persists"},
      {"evaluator deadline is never retried", 504, envelope("BATCH_TIMEOUT", "slow"), &ErrServiceUnavailable,
       "bff: service unavailable: POST " + u +
           ": BATCH_TIMEOUT: slow \u2014 the evaluator's deadline expired; run fewer cases per invocation by "
           "passing suite paths, e.g. `boundaries test tests/<subset>`",
       false,
       "the evaluator's deadline expired; run fewer cases per invocation by passing suite paths, e.g. `boundaries "
       "test tests/<subset>`"},
      {"plan mismatch", 409, envelope("APPLY_PLAN_MISMATCH", ""), &ErrBadRequest,
       "bff: bad request: POST " + u +
           ": APPLY_PLAN_MISMATCH \u2014 the computed change set no longer reproduces the target manifest (client "
           "drift); re-run diff",
       false, "the computed change set no longer reproduces the target manifest (client drift); re-run diff"},
      {"edit path", 403, envelope("EDIT_PATH_FORBIDDEN", ""), &ErrForbidden,
       "bff: insufficient permissions: POST " + u +
           ": EDIT_PATH_FORBIDDEN \u2014 this account is not on the CLI edit path; an account admin must enable "
           "power mode",
       false, "this account is not on the CLI edit path; an account admin must enable power mode"},
      {"hash version", 400, envelope("HASH_VERSION_MISMATCH", ""), &ErrBadRequest,
       "bff: bad request: POST " + u +
           ": HASH_VERSION_MISMATCH \u2014 client and server hash versions differ; upgrade ostrelctl",
       false, "client and server hash versions differ; upgrade ostrelctl"},
      {"busy without an id is throttling", 429, envelope("VERIFICATION_BUSY", ""), &ErrVerificationBusy,
       "bff: rate limited: verification busy: POST " + u +
           ": VERIFICATION_BUSY \u2014 verification requests are being throttled; try again in a moment",
       true, "verification requests are being throttled; try again in a moment"},
      {"busy naming the running verification", 429,
       envelope("VERIFICATION_BUSY", "", R"([{"field":"verificationId","message":"  run-42  "}])"),
       &ErrVerificationBusy,
       "bff: rate limited: verification busy: POST " + u +
           ": VERIFICATION_BUSY \u2014 another verification is already running for this account (run-42); it is "
           "analyzing a different candidate \u2014 wait for it to finish, or read it with `--verification-id "
           "run-42`",
       false,
       "another verification is already running for this account (run-42); it is analyzing a different candidate "
       "\u2014 wait for it to finish, or read it with `--verification-id run-42`"},
      {"busy as a 409 is never retried", 409, envelope("VERIFICATION_BUSY", ""), &ErrVerificationBusy,
       "bff: rate limited: verification busy: POST " + u +
           ": VERIFICATION_BUSY \u2014 verification requests are being throttled; try again in a moment",
       false, "verification requests are being throttled; try again in a moment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // None of these answers sends Retry-After, yet the 502, 503 and 429 cases still expect a
    // RetryHint. Whether the hint is present therefore does not depend on the header.
    errors::Error err = mapped(answer(c.status, c.body));
    EXPECT_TRUE(errors::Is(err, *c.value));
    EXPECT_EQ(err.Text(), c.text);
    // Whether the error is retryable is read only from the presence of a RetryHint payload.
    EXPECT_EQ(errors::As<RetryHint>(err) != nullptr, c.retryable);
    const AdvisedError* adv = errors::As<AdvisedError>(err);
    if (c.advice) {
      ASSERT_NE(adv, nullptr);
      EXPECT_EQ(adv->Advice, c.advice);
    } else {
      EXPECT_EQ(adv, nullptr);
    }
    // Not one case in this table is a rejection, including the 422 whose details list is empty.
    EXPECT_EQ(errors::As<ValidationError>(err), nullptr);
  }
}

TEST(ResponseError, RejectionsCarryTheServersDetails) {
  // Three details: one with every member, one with no message, and one with only a message. Each
  // one counts, which is why the expected count is 3.
  const std::string details =
      R"([{"category":"boundaries","key":"b1","field":"vorlinRules","path":"/0","message":"bad rule"},)"
      R"({"category":"taints","key":"t1"},{"message":"third"}])";
  struct C {
    const char* name;
    int status;
    std::string body;
    std::string text;
    std::size_t details;
  };
  const std::string u = kURL;
  const C cases[] = {
      {"INVALID_SYNC_REQUEST at any status", 400, envelope("INVALID_SYNC_REQUEST", "no"),
       "bff: validation failed: POST " + u + ": INVALID_SYNC_REQUEST: no", 0},
      {"422 with details and any code", 422, envelope("OTHER", "bad", details),
       "bff: validation failed: POST " + u + ": OTHER: bad", 3},
      {"422 VALIDATION_FAILED", 422, envelope("VALIDATION_FAILED", ""),
       "bff: validation failed: POST " + u + ": VALIDATION_FAILED", 0},
      {"no code or message counts the details", 422, envelope("", "", details),
       "bff: validation failed: POST " + u + ": 3 detail(s)", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    errors::Error err = mapped(answer(c.status, c.body, "9"));
    const ValidationError* v = errors::As<ValidationError>(err);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(err.Text(), c.text);
    // The ValidationError's own text must equal the outer error's text, so both places show the
    // same words.
    EXPECT_EQ(v->Error(), c.text);
    EXPECT_EQ(v->Method, "POST");
    EXPECT_EQ(v->Path, u);
    EXPECT_EQ(v->Details.size(), c.details);
    EXPECT_TRUE(errors::Is(err, ErrValidationFailed));
    EXPECT_EQ(errors::As<RetryHint>(err), nullptr);
  }
  errors::Error err = mapped(answer(422, envelope("OTHER", "bad", details)));
  // Dereferenced without a check: the loop above has already shown that a 422 with details yields
  // a ValidationError.
  const auto& d = errors::As<ValidationError>(err)->Details;
  EXPECT_EQ(d[0], (ErrorDetail{"boundaries", "b1", "vorlinRules", "/0", "bad rule", 0, 0}));
  EXPECT_EQ(d[2].Message, "third");
}

TEST(ResponseError, AKeyBoundToAnotherRequestIsAdvisedNotARejection) {
  // The second detail names Idempotency-Key, and that alone turns the 422 into advised bad
  // request. The first detail, which is not about the key, does not keep it a rejection.
  errors::Error err = mapped(answer(422, envelope("VALIDATION_FAILED", "",
                                                  R"([{"key":"b1"},{"field":"Idempotency-Key","message":"reused"}])")));
  EXPECT_EQ(errors::As<ValidationError>(err), nullptr);
  EXPECT_TRUE(errors::Is(err, ErrBadRequest));
  const AdvisedError* adv = errors::As<AdvisedError>(err);
  ASSERT_NE(adv, nullptr);
  EXPECT_EQ(adv->Code, "VALIDATION_FAILED");
  EXPECT_EQ(adv->Advice,
            "this verification key is already bound to a different request; the account changed underneath it "
            "\u2014 re-run to submit the current set");
  // rfind with position 0 returns 0 only when the text starts with the prefix, so this is a prefix
  // check; the advice after the dash was compared separately.
  EXPECT_EQ(err.Text().rfind("bff: bad request: POST " + std::string(kURL) + ": VALIDATION_FAILED \u2014 ", 0), 0u);
  // Without code or message the detail text stays empty rather than falling back to the status.
  errors::Error bare = mapped(answer(422, envelope("", "", R"([{"field":"Idempotency-Key"}])")));
  // The two blanks before the dash are ": " followed by the empty detail text, since no code or
  // message was sent and no "status 422" takes their place.
  EXPECT_EQ(bare.Text().rfind("bff: bad request: POST " + std::string(kURL) + ":  \u2014 ", 0), 0u) << bare.Text();
}

TEST(ResponseError, TooLargeCarriesTheSizesWhenTheServiceGivesThem) {
  // Only the second detail has sizes; the first, with a message alone, does not stop them from
  // being found.
  errors::Error sized = mapped(answer(
      413, envelope("", "", R"([{"message":"x"},{"limitBytes":100,"observedBytes":250}])")));
  const tooLargeError* t = errors::As<tooLargeError>(sized);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->SizeLimit(), (std::pair<std::int64_t, std::int64_t>(100, 250)));
  // The sizes are appended to the text in parentheses after the status.
  EXPECT_EQ(sized.Text(), "bff: request too large: POST " + std::string(kURL) +
                              ": status 413 (limit 100 bytes, observed 250)");

  // Without any size member there is no tooLargeError payload, although the error itself still
  // maps to request too large.
  EXPECT_EQ(errors::As<tooLargeError>(mapped(answer(413, envelope("", "", R"([{"message":"x"}])")))), nullptr);

  errors::Error observedOnly = mapped(answer(413, envelope("", "", R"([{"observedBytes":7}])")));
  const tooLargeError* only = errors::As<tooLargeError>(observedOnly);
  ASSERT_NE(only, nullptr);
  // A missing limit reads as 0; one observed size is enough for the payload to be attached.
  EXPECT_EQ(only->SizeLimit(), (std::pair<std::int64_t, std::int64_t>(0, 7)));
}

TEST(ResponseError, WrapOrderFromTheOutside) {
  // A retried, sized, advised failure: marker, size, advice, text, value.
  errors::Error err = mapped(answer(503, envelope("VERIFICATION_UNAVAILABLE", "", "[]"), "7"));
  ASSERT_NE(err.Payload<RetryHint>(), nullptr);
  // RetryAfter reads the 7 seconds taken from the header out of the outermost hint.
  EXPECT_EQ(RetryAfter(err), std::chrono::seconds(7));
  const errors::Error& advised = err.Wrapped().front();
  ASSERT_NE(advised.Payload<AdvisedError>(), nullptr);
  const errors::Error& formatted = advised.Wrapped().front();
  EXPECT_EQ(formatted.Wrapped().front().Text(), ErrVerificationUnavailable.Text());

  errors::Error big = mapped(answer(413, envelope("SYNC_BATCH_TOO_LARGE", "", R"([{"limitBytes":1,"observedBytes":2}])")));
  ASSERT_NE(big.Payload<tooLargeError>(), nullptr);
  // This answer has no retry and no advice, so tooLargeError is outermost and the sentinel sits
  // two levels in, under the formatted text.
  EXPECT_TRUE(errors::Is(big.Wrapped().front().Wrapped().front(), ErrRequestTooLarge));
}

TEST(ResponseError, TheEnvelopeIsReadAsFarAsItGoes) {
  // A member of the wrong type is left empty; the others still count.
  errors::Error err = mapped(answer(400, R"({"error":{"code":5,"message":"still read","details":{"x":1}}})"));
  EXPECT_EQ(err.Text(), "bff: bad request: POST " + std::string(kURL) + ": still read");
  // A size given as text is no size.
  EXPECT_EQ(errors::As<tooLargeError>(mapped(answer(413, envelope("", "", R"([{"limitBytes":"100"}])")))), nullptr);
  // Two JSON values are not an envelope at all.
  errors::Error two = mapped(answer(404, envelope("VERIFICATION_NOT_FOUND", "x") + "{}"));
  EXPECT_EQ(two.Text(), "bff: bad request: POST " + std::string(kURL) + ": status 404");
}

TEST(ResponseError, LogsOneDebugRecord) {
  std::vector<std::string> lines;
  // The sink receives each formatted record; at Debug level the failure record passes the level
  // filter.
  platform::log::Logger log(platform::log::Level::Debug, [&](std::string_view l) { lines.emplace_back(l); });
  responseError(log, answer(429, envelope("RATE_LIMITED", "m")), "GET", "http://h/x");
  ASSERT_EQ(lines.size(), 1u);
  // The record is key=value text; method, url, status and code must appear in this order inside
  // the single line.
  auto at = lines[0].find("msg=\"bff request failed\" method=GET url=http://h/x status=429 code=RATE_LIMITED");
  EXPECT_NE(at, std::string::npos) << lines[0];
}

TEST(ResponseError, TheBearerTokenIsCutFromWhatTheServerEchoes) {
  Redactor cut;
  cut.Add("tok-123456");
  // The redactor is the optional fifth argument; mapped() never passes one.
  errors::Error err = responseError(*platform::log::Logger::Discard(),
                                    answer(400, envelope("BAD", "header was Bearer tok-123456", R"([{"message":"tok-123456"}])")),
                                    "POST", kURL, &cut);
  EXPECT_EQ(err.Text().find("tok-123456"), std::string::npos) << err.Text();
  errors::Error rej = responseError(*platform::log::Logger::Discard(),
                                    answer(422, envelope("X", "", R"([{"message":"tok-123456"}])")), "POST", kURL, &cut);
  // Rejection details are cut too, each cut text replaced by kRedacted.
  EXPECT_EQ(errors::As<ValidationError>(rej)->Details[0].Message, "[REDACTED]");

  // Escaped spellings decode to the token; they must be cut after decoding too.
  Redactor jwt;
  jwt.Add("eyJhbGciOiJSUzI1NiJ9.payload/sig");
  errors::Error escaped = responseError(
      *platform::log::Logger::Discard(),
      answer(401, envelope("UNAUTHENTICATED", R"(bad bearer \u0065yJhbGciOiJSUzI1NiJ9.payload\/sig)")), "POST", kURL,
      &jwt);
  EXPECT_EQ(escaped.Text().find("payload/sig"), std::string::npos) << escaped.Text();
  errors::Error escapedDetail = responseError(
      *platform::log::Logger::Discard(),
      answer(422, envelope("X", "", R"([{"message":"\u0065yJhbGciOiJSUzI1NiJ9.payload\/sig"}])")), "POST", kURL, &jwt);
  EXPECT_EQ(errors::As<ValidationError>(escapedDetail)->Details[0].Message, "[REDACTED]");
}

// The envelope is read as sent: a credential that happens to be a short word
// (here the letter e, as in "error" and "details") never hides the code, the
// details or the id that the decisions read; only the texts shown are cut.
TEST(ResponseError, AShortWordCredentialChangesNoDecision) {
  Redactor cut;
  // A single letter occurs in the member names "error", "message" and "details" and in
  // "verificationId". The expectations below show that parsing and decisions run on the uncut
  // answer.
  cut.Add("e");
  errors::Error rej = responseError(*platform::log::Logger::Discard(),
                                    answer(422, envelope("VALIDATION_FAILED", "the set", R"([{"message":"rule one"}])")),
                                    "POST", kURL, &cut);
  const ValidationError* v = errors::As<ValidationError>(rej);
  ASSERT_NE(v, nullptr) << rej.Text();
  EXPECT_EQ(v->Code, "VALIDATION_FAILED");
  // Only the shown message loses each "e"; the code VALIDATION_FAILED has no lowercase e and stays
  // as sent.
  EXPECT_EQ(v->Message, "th[REDACTED] s[REDACTED]t");
  ASSERT_EQ(v->Details.size(), 1u);
  EXPECT_EQ(v->Details[0].Message, "rul[REDACTED] on[REDACTED]");

  errors::Error busy = responseError(
      *platform::log::Logger::Discard(),
      answer(429, envelope("VERIFICATION_BUSY", "", R"([{"field":"verificationId","message":"run-7"}])")), "POST", kURL,
      &cut);
  const AdvisedError* a = errors::As<AdvisedError>(busy);
  ASSERT_NE(a, nullptr) << busy.Text();
  // The id run-7 holds no "e", so the advice quotes it whole; finding it also needed the uncut
  // field name verificationId.
  EXPECT_NE(a->Advice.find("`--verification-id run-7`"), std::string::npos) << a->Advice;
  EXPECT_EQ(RetryAfter(busy), Duration::zero());
  // An answer naming the running verification carries no RetryHint, and RetryAfter then reports
  // zero.
  EXPECT_FALSE(errors::As<RetryHint>(busy)) << "an answer naming the running verification is not repeated";
}

TEST(RetryAfterHint, WholeSecondsOnly) {
  using std::chrono::seconds;
  struct C {
    const char* header;
    Duration want;
  };
  // Only whole decimal seconds count, with surrounding blanks and a leading "+" allowed. Zero,
  // negative, fractional, empty, word and HTTP-date values all give zero, and values too large to
  // mean anything saturate at kMaxRetryAfter instead of overflowing.
  const C cases[] = {
      {"120", seconds(120)}, {" 5 ", seconds(5)}, {"+7", seconds(7)}, {"0", Duration::zero()},
      {"-3", Duration::zero()}, {"1.5", Duration::zero()}, {"", Duration::zero()}, {"soon", Duration::zero()},
      {"Wed, 21 Oct 2015 07:28:00 GMT", Duration::zero()},
      // Far too large to be meant: saturated, never overflowed.
      {"9999999999", kMaxRetryAfter}, {"99999999999999999999999999", kMaxRetryAfter},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRetryAfter(c.header), c.want) << "Retry-After: " << c.header;
}

// Fills only Key, Field and Message; every other member keeps its default value.
ErrorDetail detail(std::string key, std::string field, std::string message) {
  ErrorDetail d;
  d.Key = std::move(key);
  d.Field = std::move(field);
  d.Message = std::move(message);
  return d;
}

TEST(ActiveVerificationID, TakesTheFirstCandidateThatLooksLikeAnID) {
  struct C {
    const char* name;
    std::vector<ErrorDetail> details;
    const char* want;
  };
  // The expected order: a field of verificationId or runId takes the message; a key of
  // verificationId takes the message; any other key counts only if it looks like a run id. Results
  // are trimmed, a runId field with an empty message is skipped without trying its key, and ""
  // means no candidate.
  const C cases[] = {
      {"field names the id", {detail("", "verificationId", " run-1 ")}, "run-1"},
      {"runId field with an empty message is skipped without looking at its key",
       {detail("run-key", "runId", ""), detail("later_id", "", "")}, "later_id"},
      {"key verificationId takes the message", {detail("verificationId", "", "v-9")}, "v-9"},
      {"a key that is no id moves on", {detail("not an id", "", ""), detail("ok", "", "")}, "ok"},
      {"a key of 129 characters is not an id", {detail(std::string(129, 'a'), "", "")}, ""},
      {"none", {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(activeVerificationID(c.details), c.want) << c.name;
}

TEST(LooksLikeRunID, LettersDigitsDashAndUnderscore) {
  // Letters and digits of any script, dash and underscore are accepted. The length must be 1 to
  // 128; with these ASCII inputs bytes and characters agree.
  EXPECT_TRUE(looksLikeRunID("run_1-A"));
  EXPECT_TRUE(looksLikeRunID("\xC3\xA9t\xC3\xA9"));  // letters beyond ASCII count
  EXPECT_TRUE(looksLikeRunID("\xD9\xA3"));           // an Arabic-Indic digit three
  EXPECT_TRUE(looksLikeRunID(std::string(128, 'x')));
  EXPECT_FALSE(looksLikeRunID(std::string(129, 'x')));
  EXPECT_FALSE(looksLikeRunID(""));
  EXPECT_FALSE(looksLikeRunID("a/b"));
  EXPECT_FALSE(looksLikeRunID("a b"));
  // U+00BD is numeric but not a decimal digit, so it is refused.
  EXPECT_FALSE(looksLikeRunID("\xC2\xBD"));  // one half is a number but not a decimal digit
  // A stray 0xFF byte is not valid UTF-8, and the whole text is refused.
  EXPECT_FALSE(looksLikeRunID("a\xFF"));     // not UTF-8
}

}  // namespace
}  // namespace ostrel::bff
