// The verification endpoints: submission under an idempotency key, reading a
// run page by page, and the advice for a run that failed. Every answer passes
// one consistency check before it becomes a domain::Verification.
#include "internal/bff/wire.h"
#include "internal/platform/http/http.h"

namespace ostrel::bff {

namespace json = platform::json;
namespace http = platform::http;

namespace {

using std::chrono::seconds;

// Each call sets its own deadline on the caller's context: 28 seconds for a submission, and 10
// seconds for each read of a run page, including each page that VerificationFindings fetches.
constexpr Duration kVerifyDeadline = seconds(28);
constexpr Duration kReadDeadline = seconds(10);

struct verificationFail {
  std::string code;
  std::string message;
};

// The answer as decoded, before any check. findings and error are optional so that a missing
// member differs from an empty one; checkVerification rejects a missing findings array on strict
// reads only.
struct verificationRunResponse {
  std::string verificationId;
  std::string state;
  std::int64_t hashVersion = 0;
  std::string baseVersion;
  std::optional<std::vector<domain::Finding>> findings;
  std::string nextPageToken;
  bool truncated = false;
  std::optional<verificationFail> error;
};

Status decodeRun(std::string_view src, const json::Value& v, verificationRunResponse& out) {
  // Starts from a default value so nothing from an earlier decode into the same object survives,
  // and a member the answer leaves out reads as its default.
  out = verificationRunResponse();
  json::ObjectReader r(src, v);
  r.String("verificationId", out.verificationId)
      .String("state", out.state)
      .Int("hashVersion", out.hashVersion)
      .String("baseVersion", out.baseVersion)
      .String("nextPageToken", out.nextPageToken)
      .Bool("truncated", out.truncated)
      .Custom("error", [&](const json::Value& e) -> Status {
        // The error object gets its own reader, and out.error is set only after that reader
        // finishes, so a malformed error object fails the whole decode.
        verificationFail f;
        json::ObjectReader er(src, e);
        er.String("code", f.code).String("message", f.message);
        OSTREL_TRY(er.Finish());
        out.error = std::move(f);
        return {};
      });
  OSTREL_TRY(r.Finish());
  // Findings are decoded separately and only when present; without the member, out.findings stays
  // nullopt, which the missing-findings check tests later.
  if (const json::Value* f = v.Find("findings")) return wire::decodeFindings(src, *f, out.findings);
  return {};
}

// The answer is checked as it came; the errors show its words cut, and so
// does the run that passes, in the texts that are only shown.
Result<domain::Verification> checkVerification(verificationRunResponse resp, const std::string& expectID,
                                               const std::string& baseVersionSent, bool lenient, const Redactor& r) {
  // The checks run in this order, and the first failure is the one reported, as
  // ErrMalformedResponse with the answer's words passed through the redactor. An empty expectID
  // skips the id match, an empty baseVersionSent skips the echo check, and lenient relaxes only
  // the failed-without-error and missing-findings rules.
  const auto& id = resp.verificationId;
  if (id.empty()) return errors::Fail(errors::Errorf("%w: verification response has no id", ErrMalformedResponse));
  if (!looksLikeRunID(id)) {
    return errors::Fail(errors::Errorf("%w: verification id %q is not an identifier", ErrMalformedResponse, r.Text(id)));
  }
  if (!expectID.empty() && id != expectID) {
    return errors::Fail(
        errors::Errorf("%w: verification response is for %q, asked for %q", ErrMalformedResponse, r.Text(id),
                       r.Text(expectID)));
  }
  if (resp.hashVersion != entities::kHashVersion) {
    return errors::Fail(errors::Errorf("%w: verification hash version %d, want %d", ErrMalformedResponse,
                                       static_cast<long long>(resp.hashVersion), entities::kHashVersion));
  }
  if (!baseVersionSent.empty() && resp.baseVersion != baseVersionSent) {
    return errors::Fail(errors::Errorf("%w: verification echoed base version %q, sent %q", ErrMalformedResponse,
                                       r.Text(resp.baseVersion), r.Text(baseVersionSent)));
  }
  // Together with the echo check, this keeps BaseVersion non-empty in every result: either it
  // matched a non-empty value that was sent, or nothing was sent and the answer had to supply one.
  if (baseVersionSent.empty() && resp.baseVersion.empty()) {
    return errors::Fail(errors::Errorf("%w: verification response has no base version", ErrMalformedResponse));
  }
  // The engine's own "nothingToCheck" is never the service's to send.
  auto state = domain::ParseVerificationState(resp.state);
  // The tests show "FAILED" in capitals and "done" both refused; nothingToCheck is refused with
  // the same unknown-state wording.
  if (!state || *state == domain::VerificationState::NothingToCheck) {
    return errors::Fail(errors::Errorf("%w: verification has unknown state %q", ErrMalformedResponse, r.Text(resp.state)));
  }
  // Only strict reads demand the error object; a failed submission without one still becomes a
  // result, with Error left empty.
  if (*state == domain::VerificationState::Failed && !resp.error && !lenient) {
    return errors::Fail(errors::Errorf("%w: failed verification carries no error", ErrMalformedResponse));
  }
  if (resp.findings) {
    OSTREL_TRY(checkSeverities(*resp.findings, r));
  }
  // truncated must be true exactly when a next page token is present, in both modes: true with ""
  // fails, and so does false with "p2".
  if (resp.truncated != !resp.nextPageToken.empty()) {
    return errors::Fail(errors::Errorf("%w: verification reports truncated=%t with next page token %q",
                                       ErrMalformedResponse, resp.truncated, r.Text(resp.nextPageToken)));
  }
  // A strict read needs the array even when it is empty; a lenient submission may omit it, as a
  // queued run does.
  if (!resp.findings && !lenient) {
    return errors::Fail(errors::Errorf("%w: verification response has no findings array", ErrMalformedResponse));
  }

  domain::Verification v;
  v.ID = std::move(resp.verificationId);
  v.State = *state;
  v.HashVersion = static_cast<int>(resp.hashVersion);
  v.BaseVersion = std::move(resp.baseVersion);
  if (resp.findings) {
    v.Findings = std::move(*resp.findings);
    wire::cutShown(r, v.Findings);
  }
  v.NextPageToken = std::move(resp.nextPageToken);
  v.Truncated = resp.truncated;
  // The error's code decides the advice for a failed run, by the two codes
  // that have their own: those stay as sent, any other is only shown, and so
  // is the message.
  if (resp.error) {
    std::string code = std::move(resp.error->code);
    if (code != "VERIFICATION_UNAVAILABLE" && code != "VERIFICATION_BUSY") code = r.Text(std::move(code));
    v.Error = domain::VerificationError{std::move(code), r.Text(std::move(resp.error->message))};
  }
  return v;
}

// A rejection of a read becomes a malformed-answer error with advice; the
// rejection itself is not kept, so the failure is not mistaken for the
// service refusing the user's files.
std::optional<errors::Error> rejectedRead(const errors::Error& failure, const std::string& what,
                                          const std::string& advice) {
  // Only a ValidationError is converted; any other failure gives nullopt, so the caller keeps it
  // unchanged.
  const ValidationError* v = errors::As<ValidationError>(failure);
  if (!v) return std::nullopt;
  std::string detail;
  // Code and message are joined as "CODE: message" when both exist, else whichever is non-empty is
  // used; BAD_ID with "no such shape" gives "BAD_ID: no such shape".
  if (!v->Code.empty() && !v->Message.empty()) {
    detail = v->Code + ": " + v->Message;
  } else {
    detail = v->Code.empty() ? v->Message : v->Code;
  }
  // The new error keeps the code and wraps ErrMalformedResponse but not the ValidationError, so
  // neither errors::Is against ErrValidationFailed nor errors::As for ValidationError finds it.
  return NewAdvisedError(v->Code, advice,
                         errors::Errorf("%w: %s was rejected: %s", ErrMalformedResponse, what, detail));
}

// id arrives already cut, because it goes into the text and the advice. A failure that is not a
// rejection, such as a 404 not-found, is returned as it came.
errors::Error readError(const std::string& id, const errors::Error& failure) {
  if (auto e = rejectedRead(failure, errors::Sprintf("verification %s", id),
                            errors::Sprintf("verification %s could not be read; check the id, and note that ids are "
                                            "kept for 24 hours",
                                            id))) {
    return *e;
  }
  return failure;
}

// page counts the run's first page as page 1, so the first fetch VerificationFindings makes is
// page 2. %w keeps the failure's identity, so a rate-limit error still matches ErrRateLimited.
errors::Error pagingError(const std::string& id, int page, const errors::Error& failure) {
  return NewAdvisedError(
      "", errors::Sprintf("could not read all findings for verification %s; re-read it with `--verification-id %s`", id, id),
      errors::Errorf("bff: read findings page %d of %s: %w", page, id, failure));
}

}  // namespace

Result<domain::Verification> Client::Verify(const Context& ctx, const domain::BatchApply& batch,
                                            const std::string& baseVersion, const std::string& key) const {
  // Checked before any request: a 128-byte key passes and a 129-byte key is refused.
  if (key.size() > kMaxIdempotencyKey) {
    return errors::Fail(errors::Errorf("bff: idempotency key is %d bytes, over the %d-byte limit",
                                       static_cast<long long>(key.size()), static_cast<long long>(kMaxIdempotencyKey)));
  }
  Context c = ctx.WithTimeout(kVerifyDeadline);
  applyRequest req = newApplyRequest(batch, baseVersion);
  verificationRunResponse resp;
  // Both lambdas capture locals by reference, so they are valid only during this call; the decoder
  // fills resp, which checkVerification then consumes.
  Encoder body = [&req] { return req.Marshal(); };
  Decoder answer = [&](std::string_view src, const json::Value& v) { return decodeRun(src, v, resp); };
  Call call{.method = "POST", .body = &body, .answer = &answer, .retry = true, .gzip = true};
  // Every attempt carries the same key, so the service can tell a repetition.
  if (!key.empty()) call.extra.Add("Idempotency-Key", key);
  OSTREL_TRY(doPath(c, "/boundaryConfiguration:verify", call));
  // No id is known before submission, so none is expected; the answer is checked leniently against
  // the base version that was sent.
  return checkVerification(std::move(resp), "", baseVersion, true, redactor());
}

Result<domain::Verification> Client::VerificationRun(const Context& ctx, const std::string& id,
                                                     const std::string& pageToken,
                                                     const std::string& expectBaseVersion) const {
  if (id.empty()) return errors::Fail(errors::New("bff: verification id is required"));
  Context c = ctx.WithTimeout(kReadDeadline);
  // The id and the page token come from earlier answers: shown cut, sent as they are.
  auto runURL = [&](const std::string& runID, const std::string& token) {
    // PathEscape keeps the id in one path segment ("a/b c" becomes a%2Fb%20c); QueryEscape turns
    // "tok en/+=" into tok+en%2F%2B%3D.
    std::string url = baseURL() + "/boundaryConfiguration/verifications/" + http::PathEscape(runID);
    if (!token.empty()) url += "?pageToken=" + http::QueryEscape(token);
    return url;
  };
  const std::string shownID = redactor().Text(id);
  verificationRunResponse resp;
  Decoder answer = [&](std::string_view src, const json::Value& v) { return decodeRun(src, v, resp); };
  // The same builder makes the shown URL from the cut id and token, while the request itself uses
  // the originals.
  Call call{.method = "GET", .answer = &answer, .retry = true, .shownURL = runURL(shownID, redactor().Text(pageToken))};
  // A failed exchange goes through readError with the shown id. A successful one is checked
  // strictly against the asked id and the expected base version.
  if (auto st = doURL(c, runURL(id, pageToken), call); !st) return errors::Fail(readError(shownID, st.error()));
  return checkVerification(std::move(resp), id, expectBaseVersion, false, redactor());
}

Result<domain::Verification> Client::VerificationFindings(const Context& ctx, const domain::Verification& run) const {
  // The result starts as a copy of run, so its state, error and first-page findings stay; only the
  // findings and paging fields change. pages counts the pages held, with run as page 1.
  domain::Verification out = run;
  int pages = 1;
  std::string token = run.NextPageToken;
  while (!token.empty()) {
    // The caps are checked before each fetch, and reaching one is not an error: what has been read
    // so far returns truncated, with the token to resume from. With caps of 200 pages and 40000
    // findings, this stops after 199 fetches, when pages reaches 200.
    if (pages >= kMaxFindingPages || out.Findings.size() >= static_cast<std::size_t>(kMaxFindings)) {
      log_->Warn("bff: findings truncated at the client cap", {{"pages", pages},
                                                               {"findings", static_cast<long long>(out.Findings.size())},
                                                               {"maxPages", kMaxFindingPages},
                                                               {"maxFindings", kMaxFindings}});
      out.Truncated = true;
      out.NextPageToken = token;
      return out;
    }
    // Each page is read strictly against the run's id and base version, so a page from another run
    // or base fails the whole read.
    auto page = VerificationRun(ctx, run.ID, token, run.BaseVersion);
    if (!page) return errors::Fail(pagingError(redactor().Text(run.ID), pages + 1, page.error()));
    // A page that hands back the token it was asked with would make this loop endlessly, so it is
    // refused, naming that page's number.
    if (page->NextPageToken == token) {
      return errors::Fail(errors::Errorf("%w: findings page %d repeated its page token", ErrMalformedResponse, pages + 1));
    }
    for (auto& f : page->Findings) out.Findings.push_back(std::move(f));
    token = page->NextPageToken;
    ++pages;
  }
  out.Truncated = false;
  out.NextPageToken.clear();
  return out;
}

}  // namespace ostrel::bff
