/*
 * Implements the client-credentials token source. NewClientCredentialsTokenSource checks the
 * settings and builds a clientCredentialsSource, whose Token returns the cached token or, while
 * holding its mutex, fetches a new one. fetchWithRetry drives fetchOnce, repeats only
 * service-unavailable and rate-limited failures with computeBackoff and sleepCtx, and stops early
 * when the caller's deadline would pass. terminal classifies every other failure. fetchOnce posts
 * one JSON request under its own 30-second limit and maps the HTTP status to a grant or to a
 * classified error. The shared redactor learns the secret at construction and each token as it is
 * granted.
 */
#include "internal/bff/token.h"

#include <cmath>
#include <mutex>

#include "internal/platform/text/text.h"

namespace ostrel::bff {

namespace http = platform::http;
namespace json = platform::json;
namespace context = platform::context;

namespace {

constexpr Duration kExchangeTimeout = std::chrono::seconds(30);
// Used when expires_in is absent (the grant keeps 0), zero or negative; 80 % of it keeps a token
// for 2880 s.
constexpr std::int64_t kDefaultExpiresIn = 3600;

class clientCredentialsSource : public TokenSource {
 public:
  // Nonpositive or absent settings get defaults. The secret is added to the redactor before any
  // request, so error texts built from answer bodies already have it cut.
  explicit clientCredentialsSource(ClientCredentialsConfig cfg) : cfg_(std::move(cfg)) {
    transport_ = cfg_.Transport ? cfg_.Transport : http::NewTransport();
    maxRetries_ = cfg_.MaxRetries > 0 ? cfg_.MaxRetries : 3;
    baseDelay_ = cfg_.RetryBaseDelay > Duration::zero() ? cfg_.RetryBaseDelay : std::chrono::milliseconds(500);
    random_ = cfg_.Random ? cfg_.Random : defaultRandom();
    redactor_ = cfg_.Redactor ? cfg_.Redactor : std::make_shared<Redactor>();
    redactor_->Add(cfg_.ClientSecret);
  }

  Result<std::string> Token(const Context& ctx) override;

 private:
  // expiresIn is in seconds as the answer gives them; it stays 0 when the member is absent.
  struct grant {
    std::string token;
    std::int64_t expiresIn = 0;
  };
  Result<grant> fetchWithRetry(const Context& ctx);
  // hint is an out-parameter: the Retry-After wait for a 429 or 5xx answer, zero otherwise.
  Result<grant> fetchOnce(const Context& ctx, Duration& hint);
  errors::Error terminal(const Context& ctx, const errors::Error& err) const;

  ClientCredentialsConfig cfg_;
  std::shared_ptr<http::Transport> transport_;
  int maxRetries_ = 3;
  Duration baseDelay_{0};
  RandomSource random_;
  std::shared_ptr<Redactor> redactor_;
  std::mutex mu_;
  // token_ and expiresAt_ are read and written only under mu_, and an empty token_ means nothing
  // is cached.
  std::string token_;
  context::TimePoint expiresAt_{};
};

Result<std::string> clientCredentialsSource::Token(const Context& ctx) {
  // Held through the whole fetch: concurrent callers wait for one fetch and
  // then find its token in the cache.
  std::lock_guard lock(mu_);
  // The comparison is strict, so a call made exactly at expiresAt_ fetches again.
  if (!token_.empty() && ctx.clock().Now() < expiresAt_) return token_;
  OSTREL_TRY_ASSIGN(auto g, fetchWithRetry(ctx));
  // 80 % of the granted lifetime, truncated to whole seconds and clamped so
  // that an absurd grant cannot overflow the clock.
  double kept = static_cast<double>(g.expiresIn) * 0.8;
  // The comparison is done in double before any integer cast, so an expires_in near the int64
  // maximum never converts out of range. For example, 3599 gives 2879.2, kept as 2879 s. A value
  // of 1 gives 0.8, kept as 0 s, so the next call fetches again.
  const double maxSeconds = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(kMaxTokenLifetime).count());
  Duration lifetime = kept >= maxSeconds ? kMaxTokenLifetime
                                         : Duration(std::chrono::seconds(static_cast<std::int64_t>(std::trunc(kept))));
  token_ = std::move(g.token);
  // The token is registered before it is returned, so any later error text that echoes it is cut.
  redactor_->Add(token_);
  // The lifetime is counted from the moment the fetch finished, not from when it began.
  expiresAt_ = ctx.clock().Now() + lifetime;
  return token_;
}

// ErrUnauthorized and a failure caused by the caller's own cancellation or deadline are returned
// unchanged. Every other failure is wrapped with ErrTokenUnavailable.
errors::Error clientCredentialsSource::terminal(const Context& ctx, const errors::Error& err) const {
  // The end of the caller's context passes through, so that the request that
  // needed the token ends as interrupted or timed out, as it would have
  // without a token to fetch.
  errors::Error ctxErr = ctx.Err();
  bool ended = errors::Is(err, context::ErrCanceled) || (ctxErr && errors::Is(err, ctxErr));
  if (errors::Is(err, ErrUnauthorized) || ended) return err;
  return errors::Errorf("%w: %w", ErrTokenUnavailable, err);
}

Result<clientCredentialsSource::grant> clientCredentialsSource::fetchWithRetry(const Context& ctx) {
  // attempt starts at 0, so maxRetries_ 3 allows up to four fetches. With a 500 ms base, the waits
  // in between are 500 ms, 1 s and 2 s, per the tests.
  for (int attempt = 0;; ++attempt) {
    Duration hint{0};
    auto g = fetchOnce(ctx, hint);
    if (g) return g;
    errors::Error failure = g.error();
    // Transport failures also match ErrServiceUnavailable, as the certificate test's error text
    // shows, so they are repeated as well.
    if (!errors::Is(failure, ErrServiceUnavailable) && !errors::Is(failure, ErrRateLimited)) {
      return errors::Fail(terminal(ctx, failure));
    }
    // attempt + 1 is the number of fetches made, for example 4 after three retries.
    if (attempt >= maxRetries_) {
      return errors::Fail(errors::Errorf("%w after %d attempts: %w", ErrTokenUnavailable, attempt + 1, failure));
    }
    // A Retry-After hint takes precedence in the tests: Retry-After 5 yields three 5 s waits
    // instead of the doubling.
    Duration wait = computeBackoff(attempt, baseDelay_, hint, random_);
    // Waiting past the deadline of the call that needs the token helps nobody.
    if (auto rem = ctx.Remaining(); rem && *rem <= wait) {
      return errors::Fail(errors::Errorf("%w: next retry needs %v, past the request deadline: %w", ErrTokenUnavailable,
                                         platform::text::FormatDuration(wait), failure));
    }
    // A deadline that passes during the wait is wrapped together with the last failure. A
    // cancellation is returned as it is, so the caller sees ErrCanceled itself.
    if (auto slept = sleepCtx(ctx, wait); !slept) {
      if (errors::Is(slept.error(), context::ErrDeadlineExceeded)) {
        return errors::Fail(errors::Errorf("%w: retry backoff hit the request deadline: %w: %w", ErrTokenUnavailable,
                                           failure, slept.error()));
      }
      return errors::Fail(slept.error());
    }
  }
}

// The hint is reset first, so a value from an earlier attempt cannot carry over into this one.
Result<clientCredentialsSource::grant> clientCredentialsSource::fetchOnce(const Context& ctx, Duration& hint) {
  hint = Duration::zero();
  json::Writer w;
  // The keys are written in alphabetical order, and audience is sent even when it is empty.
  w.BeginObject()
      .Key("audience")
      .String(cfg_.Audience)
      .Key("client_id")
      .String(cfg_.ClientID)
      .Key("client_secret")
      .String(cfg_.ClientSecret)
      .Key("grant_type")
      .String("client_credentials")
      .Key("organization")
      .String(cfg_.Organization)
      .EndObject();
  auto body = w.Finish();
  if (!body) return errors::Fail(errors::Errorf("bff: marshal token request: %w", body.error()));
  if (auto st = http::CheckURL(cfg_.TokenURL); !st) {
    return errors::Fail(errors::Errorf("bff: build token request: %w", st.error()));
  }

  http::Request req;
  req.Method = "POST";
  req.URL = cfg_.TokenURL;
  req.Header.Set("Content-Type", "application/json");
  req.Body = std::move(*body);
  // The answer is capped at 1 MiB, and redirects are refused, so a 3xx answer falls through to the
  // unauthorized case below instead of being followed.
  req.MaxBodyBytes = kMaxTokenAnswerBytes;
  req.Redirect = http::Redirects::Refuse;

  // When this 30 s limit ends the exchange while the caller's context is still live, ctx.Err() is
  // null, so failed reports ErrTransport and the fetch is repeated.
  Context exchange = ctx.WithTimeout(kExchangeTimeout);
  auto resp = transport_->RoundTrip(exchange, req);
  // When the caller's interrupt or deadline ended the exchange, the sign-in
  // service is not at fault and nothing is left to repeat: the failure is the
  // end of the caller's context (see terminal), not a transport failure.
  auto failed = [&](const char* what, const errors::Error& cause) {
    // The caller's end is reported only when its context has ended and the cause matches that end;
    // anything else is a transport failure.
    if (errors::Error end = ctx.Err(); end && errors::Is(cause, end)) {
      return errors::Errorf("bff: %s: %w", what, cause);
    }
    return errors::Errorf("%w: %s: %w", ErrTransport, what, cause);
  };
  if (!resp) return errors::Fail(failed("token request", resp.error()));
  // A failure while reading the body is classified the same way as a failed request.
  if (resp->BodyErr) return errors::Fail(failed("read token response", resp->BodyErr));

  if (resp->Status == 200) {
    grant g;
    auto v = json::Parse(resp->Body);
    if (!v) return errors::Fail(errors::Errorf("bff: decode token response: %w", v.error()));
    // A fractional or quoted expires_in, a body that is not JSON, or trailing extra values all
    // fail decoding, and these failures are not repeated.
    json::ObjectReader r(resp->Body, *v);
    r.String("access_token", g.token).Int("expires_in", g.expiresIn);
    if (auto st = r.Finish(); !st) return errors::Fail(errors::Errorf("bff: decode token response: %w", st.error()));
    // An empty or absent access_token is refused rather than cached, because an empty token_ means
    // nothing is cached.
    if (g.token.empty()) {
      return errors::Fail(
          errors::Errorf("%w: the token endpoint returned an empty access token", ErrTokenUnavailable));
    }
    if (g.expiresIn <= 0) g.expiresIn = kDefaultExpiresIn;
    return g;
  }

  // The sign-in service's own words, without the credentials should it echo them.
  std::string text(platform::text::TrimASCIISpace(redactor_->Body(resp->Body)));
  // The Retry-After wait becomes the hint for the next backoff.
  if (resp->Status == 429) {
    hint = parseRetryAfter(resp->Header.Get("Retry-After"));
    return errors::Fail(errors::Errorf("%w: token endpoint returned 429: %s", ErrRateLimited, text));
  }
  // Every 5xx status counts as transient.
  if (resp->Status >= 500) {
    hint = parseRetryAfter(resp->Header.Get("Retry-After"));
    return errors::Fail(
        errors::Errorf("%w: token endpoint returned %d: %s", ErrServiceUnavailable, resp->Status, text));
  }
  // Every other status, including 3xx and 2xx other than 200, means unauthorized and ends the
  // fetch without a retry.
  return errors::Fail(errors::Errorf("%w: token endpoint returned %d: %s", ErrUnauthorized, resp->Status, text));
}

}  // namespace

// The checks run in this order: URL, then id and secret, then organization. Audience is not
// checked.
Result<std::shared_ptr<TokenSource>> NewClientCredentialsTokenSource(ClientCredentialsConfig cfg) {
  if (cfg.TokenURL.empty()) return errors::Fail(errors::New("bff: token URL is required"));
  if (cfg.ClientID.empty() || cfg.ClientSecret.empty()) {
    return errors::Fail(errors::New("bff: client id and secret are required"));
  }
  if (cfg.Organization.empty()) {
    return errors::Fail(errors::New("bff: organization is required (the account is org-scoped)"));
  }
  return std::shared_ptr<TokenSource>(std::make_shared<clientCredentialsSource>(std::move(cfg)));
}

}  // namespace ostrel::bff
