// The OAuth 2.0 client-credentials token source: one token in memory for 80 %
// of its granted lifetime, fetched under one lock, transient failures repeated
// with the pipeline's backoff while the caller's deadline allows. Nothing is
// written and nothing is logged; the secret and the tokens it was granted
// appear in no error text.
#pragma once

#include <memory>
#include <string>

#include "internal/bff/client.h"

namespace ostrel::bff {

struct ClientCredentialsConfig {
  std::string TokenURL;
  std::string ClientID;
  std::string ClientSecret;
  std::string Audience;  // sent unchanged, even when empty
  std::string Organization;
  int MaxRetries = 0;             // zero or negative: 3
  Duration RetryBaseDelay{0};     // zero or negative: 500 ms
  // The transport beneath (libcurl when absent) and the jitter source; tests replace them.
  std::shared_ptr<platform::http::Transport> Transport;
  RandomSource Random;
  // Learns the secret and every granted token, so that whoever shares it
  // (the run's client) cuts them too; a fresh one when absent.
  std::shared_ptr<bff::Redactor> Redactor;
};

// A granted lifetime is kept for at most this long, so that no lifetime
// overflows the clock.
inline constexpr Duration kMaxTokenLifetime = std::chrono::hours(24 * 365);
inline constexpr std::int64_t kMaxTokenAnswerBytes = 1 << 20;

Result<std::shared_ptr<TokenSource>> NewClientCredentialsTokenSource(ClientCredentialsConfig cfg);

}  // namespace ostrel::bff
