// The one authenticated client of the account service in a run: a single
// request pipeline (JSON bodies, gzip, bearer tokens, error answers turned
// into error values, retries with jittered doubling backoff) under one call
// per endpoint, each of which checks the answer before trusting it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "entities/entities.h"
#include "internal/bff/errors.h"
#include "internal/domain/domain.h"
#include "internal/errors/errors.h"
#include "internal/platform/context/context.h"
#include "internal/platform/http/http.h"
#include "internal/platform/json/json.h"
#include "internal/platform/log/log.h"

namespace ostrel::bff {

using errors::Result;
using errors::Status;
using platform::context::Context;

// Where bearer tokens come from; asked once per attempt.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual Result<std::string> Token(const Context& ctx) = 0;
};

// Draws a whole number uniformly from 0 to max, both included.
using RandomSource = std::function<std::int64_t(std::int64_t max)>;
RandomSource defaultRandom();

struct Config {
  std::string BaseURL;
  Duration Timeout{0};  // one exchange, token fetch included
  std::shared_ptr<bff::TokenSource> TokenSource;
  std::shared_ptr<platform::log::Logger> Logger;  // discarding when absent
  int MaxRetries = 0;
  Duration RetryBaseDelay{0};
  std::string UserAgent;
  // The transport beneath (libcurl when absent) and the jitter source
  // (seeded per process when absent); tests replace them.
  std::shared_ptr<platform::http::Transport> Transport;
  RandomSource Random;
  // Cuts the credentials out of the service's words where they are shown; it
  // learns each token the client sends. Share the token source's, so the
  // secret is cut as well; a fresh one when absent.
  std::shared_ptr<bff::Redactor> Redactor;
};

// Caps on reading a run's findings, and on any answer body.
inline constexpr int kMaxFindingPages = 200;
inline constexpr int kMaxFindings = 40000;
inline constexpr std::int64_t kMaxAnswerBytes = 64LL << 20;
inline constexpr std::size_t kMaxIdempotencyKey = 128;

class Client {
 public:
  // Endpoint calls.
  Result<domain::ResourceSet> BatchGet(const Context& ctx) const;
  Result<domain::DiffResult> DiffManifest(const Context& ctx, const domain::Manifest& m) const;
  Status BatchApply(const Context& ctx, const domain::BatchApply& batch, const std::string& baseVersion) const;
  Result<domain::VerifyResult> Validate(const Context& ctx, const domain::BatchApply& batch,
                                        const std::string& baseVersion) const;
  Result<domain::Verification> Verify(const Context& ctx, const domain::BatchApply& batch,
                                      const std::string& baseVersion, const std::string& idempotencyKey) const;
  Result<domain::Verification> VerificationRun(const Context& ctx, const std::string& id,
                                               const std::string& pageToken,
                                               const std::string& expectBaseVersion) const;
  Result<domain::Verification> VerificationFindings(const Context& ctx, const domain::Verification& run) const;
  // Test evaluation (testeval.cpp).
  Result<domain::BoundaryTestResult> TestBoundaries(const Context& ctx, const domain::BoundaryTest& test) const;
  // The account's policy schema and authoring skill (bundles.cpp).
  Result<domain::Schema> Schema(const Context& ctx, const std::string& format) const;
  Result<domain::Skill> Skill(const Context& ctx) const;

  // The pipeline the endpoint calls are built on. The encoder runs once per
  // attempt; the decoder receives the answer's first JSON value.
  using Encoder = std::function<Result<std::string>()>;
  using Decoder = std::function<Status(std::string_view src, const platform::json::Value& v)>;
  // Reads a success answer while it arrives, so that a large body is never
  // held whole; what it reports must be what a Decoder of the whole body
  // would.
  class AnswerStream {
   public:
    virtual ~AnswerStream() = default;
    // An attempt begins: whatever an earlier one read is dropped.
    virtual void Begin() = 0;
    virtual void Feed(std::string_view piece) = 0;
    // The syntax error of the answer's first JSON value, if any.
    virtual Status Parsed() = 0;
    // After Parsed succeeded: the decoder's verdict.
    virtual Status Decode() = 0;
  };
  struct Call {
    std::string method;
    const Encoder* body = nullptr;    // none: no request body
    const Decoder* answer = nullptr;  // none: the answer body is not read
    // A call that is never repeated is also sent on a fresh connection, so
    // that no layer beneath can send it twice.
    bool retry = false;
    bool gzip = false;
    platform::http::Headers extra;
    // In place of answer, for answers too large to hold whole.
    AnswerStream* stream = nullptr;
    // The URL as error texts and the log show it, when the one requested
    // carries words of an earlier answer (a run's id, a page token): those
    // are shown cut. Empty: the requested URL.
    std::string shownURL;
  };
  Status doPath(const Context& ctx, const std::string& path, const Call& call) const;
  Status doURL(const Context& ctx, const std::string& url, const Call& call) const;
  Status doOnce(const Context& ctx, const std::string& url, const Call& call) const;
  Duration backoff(int attempt, Duration hint) const;

  const std::string& baseURL() const { return baseURL_; }
  // Answers reach the endpoint calls as sent; each cuts the credentials from
  // what it passes on to be shown, after its checks, with this.
  const Redactor& redactor() const { return *redactor_; }

 private:
  friend Result<std::shared_ptr<Client>> NewClient(Config cfg);
  Client() = default;

  // The parts of one attempt: the exchange under a fresh token, and the
  // reading of a 2xx answer into the call's record.
  Result<platform::http::Response> sendAuthorized(const Context& attemptCtx, platform::http::Request& req) const;
  Status decodeAnswer(const Context& attemptCtx, const platform::http::Response& resp, const std::string& url,
                      const Call& call) const;

  std::string baseURL_;
  std::shared_ptr<platform::http::Transport> transport_;
  std::shared_ptr<bff::TokenSource> tokens_;
  Duration timeout_{0};
  std::shared_ptr<platform::log::Logger> log_;
  int maxRetries_ = 0;
  Duration retryBaseDelay_{0};
  std::string userAgent_;
  RandomSource random_;
  std::shared_ptr<bff::Redactor> redactor_;
};

Result<std::shared_ptr<Client>> NewClient(Config cfg);

// The wait before the next attempt: base doubled per attempt (at most 30 s),
// jittered uniformly between half and all of it, never below the hint.
Duration computeBackoff(int attempt, Duration base, Duration hint, const RandomSource& random);

// Waits d on the context's clock unless the context ends first (its error).
Status sleepCtx(const Context& ctx, Duration d);

// Request bodies list resources in byte-wise order of their keys, reserved taints left out.
struct SortedEntities {
  std::vector<const entities::Boundary*> boundaries;
  std::vector<const entities::Taint*> taints;
  std::vector<const entities::Variable*> variables;
};
SortedEntities sortedEntities(const domain::ResourceSet& set);

// Each severity must be exactly "error", "notice" or "warning". The answer's
// words in the error are cut with shown.
Status checkSeverities(const std::vector<domain::Finding>& findings, const Redactor& shown);

Result<entities::Category> parseCategory(std::string_view s, const Redactor& shown);

}  // namespace ostrel::bff
