// The request pipeline: one attempt (doOnce), the retry loop around it
// (doURL), and the backoff both this client and the token source use.
#include "internal/bff/client.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <random>

#include "internal/bff/wire.h"

namespace ostrel::bff {

namespace http = platform::http;
namespace json = platform::json;
namespace context = platform::context;

namespace {

constexpr Duration kDefaultBaseDelay = std::chrono::milliseconds(500);
constexpr Duration kMaxBackoffStep = std::chrono::seconds(30);

// The retry marker in an error's chain, or a null error.
errors::Error findRetryable(const errors::Error& err) {
  errors::Error found;
  errors::Walk(err, [&](const errors::Error& e) {
    if (e.Payload<RetryHint>()) {
      found = e;
      return true;
    }
    return false;
  });
  return found;
}

// The failure of an exchange that the call's context ended: an interrupt is
// a cancellation, an expired deadline (the time-out's included) a timeout.
// Null when the context did not end it.
errors::Error endedByContext(const Context& attemptCtx, const errors::Error& f, const std::string& method,
                             const std::string& url) {
  errors::Error ctxErr = attemptCtx.Err();
  bool deadline = errors::Is(ctxErr, context::ErrDeadlineExceeded);
  if ((ctxErr && !deadline) || errors::Is(f, context::ErrCanceled)) {
    errors::Error cause = ctxErr && !deadline ? ctxErr : context::ErrCanceled;
    return errors::Errorf("bff: %s %s canceled: %w", method, url, cause);
  }
  if (deadline || errors::Is(f, context::ErrDeadlineExceeded)) {
    return errors::Errorf("%w: %s %s: %w", ErrTimeout, method, url, f);
  }
  return {};
}

}  // namespace

RandomSource defaultRandom() {
  struct state {
    std::mutex mu;
    std::mt19937_64 gen{std::random_device{}()};
  };
  auto s = std::make_shared<state>();
  return [s](std::int64_t max) -> std::int64_t {
    if (max <= 0) return 0;
    std::lock_guard l(s->mu);
    return std::uniform_int_distribution<std::int64_t>(0, max)(s->gen);
  };
}

Result<std::shared_ptr<Client>> NewClient(Config cfg) {
  if (cfg.BaseURL.empty()) return errors::Fail(errors::New("bff: BaseURL is required"));
  if (cfg.Timeout <= Duration::zero()) return errors::Fail(errors::New("bff: Timeout must be positive"));
  if (!cfg.TokenSource) return errors::Fail(errors::New("bff: TokenSource is required"));

  std::shared_ptr<Client> c(new Client());
  c->transport_ = cfg.Transport ? cfg.Transport : http::NewTransport();
  c->tokens_ = cfg.TokenSource;
  c->timeout_ = cfg.Timeout;
  c->log_ = cfg.Logger ? cfg.Logger : platform::log::Logger::Discard();

  std::string base = cfg.BaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto parts = http::ParseURL(base);
  if (!parts) return errors::Fail(errors::Errorf("bff: invalid BaseURL %q: %w", base, parts.error()));
  if (parts->Host.empty()) return errors::Fail(errors::Errorf("bff: BaseURL %q must be an absolute URL", base));
  c->baseURL_ = base;

  c->maxRetries_ = cfg.MaxRetries;
  c->retryBaseDelay_ =
      cfg.MaxRetries > 0 && cfg.RetryBaseDelay <= Duration::zero() ? kDefaultBaseDelay : cfg.RetryBaseDelay;
  c->userAgent_ = cfg.UserAgent;
  c->random_ = cfg.Random ? cfg.Random : defaultRandom();
  c->redactor_ = cfg.Redactor ? cfg.Redactor : std::make_shared<Redactor>();
  return c;
}

Duration computeBackoff(int attempt, Duration base, Duration hint, const RandomSource& random) {
  Duration d = kMaxBackoffStep;
  if (attempt >= 0 && attempt < 63 && base > Duration::zero() &&
      base.count() <= (std::numeric_limits<Duration::rep>::max() >> attempt)) {
    d = Duration(base.count() << attempt);
  }
  if (d <= Duration::zero() || d > kMaxBackoffStep) d = kMaxBackoffStep;
  Duration::rep half = d.count() / 2;
  Duration::rep r = random ? std::clamp<Duration::rep>(random(half), 0, half) : half;
  Duration jittered(half + r);
  return hint > jittered ? hint : jittered;
}

Status sleepCtx(const Context& ctx, Duration d) {
  if (d <= Duration::zero()) return {};
  // A saturated hint is still a finite wait that the clock can add to "now".
  return ctx.clock().Sleep(ctx, std::min(d, kMaxRetryAfter));
}

Duration Client::backoff(int attempt, Duration hint) const {
  return computeBackoff(attempt, retryBaseDelay_, hint, random_);
}

Status Client::doPath(const Context& ctx, const std::string& path, const Call& call) const {
  return doURL(ctx, baseURL_ + path, call);
}

Status Client::doURL(const Context& ctx, const std::string& url, const Call& call) const {
  for (int attempt = 0;; ++attempt) {
    auto st = doOnce(ctx, url, call);
    if (st) return {};
    errors::Error failure = st.error();
    if (!call.retry) return errors::Fail(failure);
    errors::Error marker = findRetryable(failure);
    if (!marker) return errors::Fail(failure);
    // The exhausted failure keeps its marker, so the server's hint stays readable.
    if (attempt >= maxRetries_) return errors::Fail(marker);
    Duration wait = backoff(attempt, marker.Payload<RetryHint>()->RetryAfter());
    log_->Debug("bff retrying", {{"method", call.method},
                                 {"url", call.shownURL.empty() ? url : call.shownURL},
                                 {"attempt", attempt + 1},
                                 {"delay", wait}});
    if (auto slept = sleepCtx(ctx, wait); !slept) {
      return errors::Fail(errors::Errorf("%w: %w", slept.error(), marker.Wrapped().front()));
    }
  }
}

namespace {

// The request of one attempt: the body encoded anew, the fixed headers set.
Result<http::Request> newRequest(const std::string& url, const std::string& shown, const Client::Call& call,
                                 const std::string& userAgent) {
  const std::string& method = call.method;
  http::Request req;
  req.Method = method;
  req.URL = url;
  if (call.body) {
    auto encoded = (*call.body)();
    if (encoded && call.gzip) encoded = http::Gzip(*encoded);
    if (!encoded) return errors::Fail(errors::Errorf("bff: encode %s %s: %w", method, shown, encoded.error()));
    req.Body = std::move(*encoded);
  }
  if (auto st = http::CheckURL(url); !st) {
    return errors::Fail(errors::Errorf("bff: build request %s %s: %w", method, shown, st.error()));
  }
  for (const auto& [name, value] : call.extra.All()) req.Header.Add(http::CanonicalHeaderKey(name), value);
  req.Header.Set("Accept", "application/json");
  if (!userAgent.empty()) req.Header.Set("User-Agent", userAgent);
  if (req.Body) {
    req.Header.Set("Content-Type", "application/json");
    if (call.gzip) req.Header.Set("Content-Encoding", "gzip");
  }
  req.MaxBodyBytes = kMaxAnswerBytes;
  if (call.stream) {
    req.BodySink = [stream = call.stream](std::string_view piece) {
      stream->Feed(piece);
      return true;
    };
    req.SinkSuccessOnly = true;
  }
  req.Redirect = http::Redirects::Refuse;
  // A request that is never repeated must not be repeated underneath either.
  req.Conn = call.retry ? http::Connection::Reuse : http::Connection::Fresh;
  return req;
}

// The error value of an exchange that failed before its answer arrived.
errors::Error exchangeFailure(const Context& attemptCtx, const errors::Error& f, const std::string& method,
                              const std::string& url) {
  if (errors::Is(f, ErrUnauthorized)) return errors::Errorf("%w: %s %s: %w", ErrUnauthorized, method, url, f);
  if (errors::Is(f, ErrTokenUnavailable)) return errors::Errorf("%w: %s %s: %w", ErrTokenUnavailable, method, url, f);
  if (errors::Error ended = endedByContext(attemptCtx, f, method, url)) return ended;
  return newRetryableError(errors::Errorf("%w: %s %s: %w", ErrTransport, method, url, f), Duration::zero());
}

}  // namespace

Result<http::Response> Client::sendAuthorized(const Context& attemptCtx, http::Request& req) const {
  OSTREL_TRY_ASSIGN(const auto token, tokens_->Token(attemptCtx));
  redactor_->Add(token);
  // The request is this attempt's own, so the header is set in place: the
  // body, megabytes at times, is never copied for it.
  req.Header.Set("Authorization", "Bearer " + token);
  return transport_->RoundTrip(attemptCtx, req);
}

Status Client::decodeAnswer(const Context& attemptCtx, const http::Response& resp, const std::string& url,
                            const Call& call) const {
  const std::string& method = call.method;
  auto undecodable = [&](const errors::Error& cause) -> Status {
    return errors::Fail(errors::Errorf("%w: decode %s %s: %w", ErrMalformedResponse, method, url, cause));
  };
  // A body that an interrupt or the deadline cut short ends the exchange
  // like one whose headers never came; one that the connection cut short is
  // malformed, and reports that cause.
  auto unparsed = [&](const errors::Error& parseErr) -> Status {
    if (resp.BodyErr) {
      if (errors::Error ended = endedByContext(attemptCtx, resp.BodyErr, method, url)) return errors::Fail(ended);
      return undecodable(resp.BodyErr);
    }
    if (resp.Truncated) {
      return undecodable(errors::Errorf("answer larger than %d bytes", static_cast<long long>(kMaxAnswerBytes)));
    }
    return undecodable(parseErr);
  };
  if (call.stream) {
    // A transport that does not stream (a test's) hands the body over whole.
    if (!resp.Body.empty()) call.stream->Feed(resp.Body);
    if (auto st = call.stream->Parsed(); !st) return unparsed(st.error());
    if (auto st = call.stream->Decode(); !st) return undecodable(st.error());
    return {};
  }
  std::string_view src = wire::firstValue(resp.Body);
  auto value = json::Parse(src);
  if (!value) return unparsed(value.error());
  if (auto st = (*call.answer)(src, *value); !st) return undecodable(st.error());
  return {};
}

Status Client::doOnce(const Context& ctx, const std::string& requested, const Call& call) const {
  const std::string& url = call.shownURL.empty() ? requested : call.shownURL;  // what every failure shows
  OSTREL_TRY_ASSIGN(auto req, newRequest(requested, url, call, userAgent_));
  if (call.stream) call.stream->Begin();
  // The time-out bounds one exchange, the token fetch included.
  Context attemptCtx = ctx.WithTimeout(timeout_);
  auto resp = sendAuthorized(attemptCtx, req);
  if (!resp) return errors::Fail(exchangeFailure(attemptCtx, resp.error(), call.method, url));
  if (resp->Status < 200 || resp->Status > 299) {
    // An interrupt or the deadline that cut an error's body short ends the
    // exchange as such, not as the status the body had begun to explain.
    if (resp->BodyErr) {
      if (errors::Error ended = endedByContext(attemptCtx, resp->BodyErr, call.method, url)) {
        return errors::Fail(ended);
      }
    }
    return errors::Fail(responseError(*log_, *resp, call.method, url, redactor_.get()));
  }
  if (!call.answer && !call.stream) return {};
  return decodeAnswer(attemptCtx, *resp, url, call);
}

}  // namespace ostrel::bff
