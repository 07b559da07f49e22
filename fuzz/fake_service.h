// The account service as a fuzz input says it answers: a transport that
// hands the client one scripted answer per request, and a client on it whose
// waits run on a fake clock, so that retries and polls take no time.
#pragma once

#include <charconv>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support.h"
#include "internal/bff/client.h"
#include "internal/bff/redact.h"
#include "internal/errors/errors.h"
#include "internal/platform/context/context.h"
#include "internal/platform/http/http.h"

namespace ostrel::fuzz {

// The bearer token and client secret that no error text may carry.
inline constexpr std::string_view kToken = "fuzz-bearer-token-7f3a";
inline constexpr std::string_view kSecret = "fuzz-client-secret-91c2";

// One answer: "== <status> [Name=value]... [truncated] [bodyerr]" and the body
// below it (see SplitSections). A status that does not parse is 200.
inline platform::http::Response ParseAnswer(const Section& s) {
  platform::http::Response a;
  a.Status = 200;
  a.Body = std::string(s.bytes);
  std::string_view head = s.path;
  bool first = true;
  while (!head.empty()) {
    std::size_t sp = head.find(' ');
    std::string_view word = head.substr(0, sp);
    head = sp == std::string_view::npos ? std::string_view() : head.substr(sp + 1);
    if (word.empty()) continue;
    if (first) {
      first = false;
      int status = 0;
      auto r = std::from_chars(word.data(), word.data() + word.size(), status);
      if (r.ec == std::errc() && r.ptr == word.data() + word.size() && status >= 100 && status <= 599) {
        a.Status = status;
        continue;
      }
    }
    if (word == "truncated") {
      a.Truncated = true;
    } else if (word == "bodyerr") {
      a.BodyErr = errors::New("read tcp 127.0.0.1:1: connection reset by peer");
    } else if (std::size_t eq = word.find('='); eq != std::string_view::npos) {
      a.Header.Add(std::string(word.substr(0, eq)), std::string(word.substr(eq + 1)));
    }
  }
  return a;
}

// Answers the requests in order; the last answer repeats.
class ScriptedTransport : public platform::http::Transport {
 public:
  explicit ScriptedTransport(std::vector<platform::http::Response> answers) : answers_(std::move(answers)) {}

  errors::Result<platform::http::Response> RoundTrip(const platform::context::Context& ctx,
                                                     const platform::http::Request&) override {
    if (auto e = ctx.Err()) return errors::Fail(e);
    if (answers_.empty()) return errors::Fail(errors::New("dial tcp 127.0.0.1:1: connect: connection refused"));
    const std::size_t i = next_ < answers_.size() ? next_++ : answers_.size() - 1;
    return answers_[i];
  }

 private:
  std::vector<platform::http::Response> answers_;
  std::size_t next_ = 0;
};

class FixedToken : public bff::TokenSource {
 public:
  errors::Result<std::string> Token(const platform::context::Context&) override { return std::string(kToken); }
};

// A client on the scripted answers, repeating transient failures as it does
// in a run.
inline std::shared_ptr<bff::Client> ScriptedClient(std::vector<platform::http::Response> answers) {
  bff::Config cfg;
  cfg.BaseURL = "http://127.0.0.1:1/api";
  cfg.Timeout = std::chrono::seconds(300);
  cfg.TokenSource = std::make_shared<FixedToken>();
  cfg.MaxRetries = 3;
  cfg.RetryBaseDelay = std::chrono::milliseconds(500);
  cfg.UserAgent = "ostrelctl/0.0.0-fuzz";
  cfg.Transport = std::make_shared<ScriptedTransport>(std::move(answers));
  cfg.Random = [](std::int64_t max) { return max; };
  cfg.Redactor = std::make_shared<bff::Redactor>();
  cfg.Redactor->Add(kSecret);
  auto client = bff::NewClient(std::move(cfg));
  Require(client.has_value(), "the client is built", client ? "" : client.error().Text());
  return *client;
}

// Neither credential may reach a text the user or the log could see.
inline void RequireNoCredentials(std::string_view text) {
  Require(text.find(kToken) == std::string_view::npos, "the bearer token is cut from every error text",
          std::string(text));
  Require(text.find(kSecret) == std::string_view::npos, "the client secret is cut from every error text",
          std::string(text));
}

}  // namespace ostrel::fuzz
