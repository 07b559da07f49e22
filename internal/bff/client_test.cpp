// The request pipeline over real HTTP on loopback: headers, retries and
// their waits on the fake clock, the apply that is never repeated, caps,
// dropped connections, cancellation and deadlines.
#include <chrono>

#include "internal/bff/test_support.h"

namespace ostrel::bff {
namespace {

using namespace testsupport;
using std::chrono::milliseconds;
using std::chrono::seconds;

// kEmptyExport is the smallest export answer that BatchGet accepts. kApplied is a successful apply
// answer, queued after a dropped one only to show it is never fetched.
const std::string kEmptyExport = R"({"hashVersion":1,"boundaries":[],"taints":[],"variables":[],"manifest":[]})";
const std::string kApplied = R"({"hashVersion":1,"baseVersion":"rev-2","stateChanged":true,"applied":[]})";


TEST(NewClient, RefusesIncompleteSettings) {
  auto tokens = std::make_shared<StaticTokens>();
  struct C {
    const char* name;
    std::string base;
    Duration timeout;
    bool withTokens;
    std::string want;
  };
  const C cases[] = {
      {"no base URL", "", seconds(1), true, "bff: BaseURL is required"},
      {"no time-out", "https://h/v1", Duration::zero(), true, "bff: Timeout must be positive"},
      {"negative time-out", "https://h/v1", seconds(-1), true, "bff: Timeout must be positive"},
      {"no token source", "https://h/v1", seconds(1), false, "bff: TokenSource is required"},
      {"only slashes", "///", seconds(1), true, "bff: BaseURL \"\" must be an absolute URL"},
      {"no scheme", "api.example.com/v1", seconds(1), true, "bff: BaseURL \"api.example.com/v1\" must be an absolute URL"},
      {"no host", "https:///v1/", seconds(1), true, "bff: BaseURL \"https:///v1\" must be an absolute URL"},
      {"bad escape", "https://h/%zz", seconds(1), true, "bff: invalid BaseURL \"https://h/%zz\": invalid URL escape"},
      {"control character", "https://h/v\x01", seconds(1), true,
       "bff: invalid BaseURL \"https://h/v\\x01\": invalid control character in URL"},
      {"unclosed bracket", "https://[::1/v1", seconds(1), true,
       "bff: invalid BaseURL \"https://[::1/v1\": missing ']' in host"},
      {"port not a number", "https://h:8x/v1", seconds(1), true,
       "bff: invalid BaseURL \"https://h:8x/v1\": invalid port \":8x\" after host"},
      {"opaque", "mailto:ops@example.com", seconds(1), true,
       "bff: BaseURL \"mailto:ops@example.com\" must be an absolute URL"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.BaseURL = c.base;
    cfg.Timeout = c.timeout;
    if (c.withTokens) cfg.TokenSource = tokens;
    auto client = NewClient(cfg);
    ASSERT_FALSE(client.has_value()) << c.name;
    EXPECT_EQ(client.error().Text(), c.want) << c.name;
  }
}

// Only trailing slashes are removed. The scheme's letter case, user info, an empty port, the
// query, the fragment and escapes are all kept as given.
TEST(NewClient, TakesAbsoluteURLsWithoutTheirTrailingSlashes) {
  auto tokens = std::make_shared<StaticTokens>();
  const std::pair<std::string, std::string> cases[] = {
      {"https://api.example.com/v1-beta//", "https://api.example.com/v1-beta"},
      {"HTTP://user@[::1]:8080/v1", "HTTP://user@[::1]:8080/v1"},
      {"https://h:/v1?x#y", "https://h:/v1?x#y"},
      {"https://h/%2Fa%20b", "https://h/%2Fa%20b"},
  };
  for (const auto& [in, want] : cases) {
    Config cfg;
    cfg.BaseURL = in;
    cfg.Timeout = seconds(1);
    cfg.TokenSource = tokens;
    auto client = NewClient(cfg);
    ASSERT_TRUE(client.has_value()) << in << ": " << client.error().Text();
    EXPECT_EQ((*client)->baseURL(), want);
  }
}

// At attempt 0 the step is 500 ms, whose half is 250 ms: noJitter gives 250 ms and topJitter 500
// ms. At attempt 2 the step is 2 s. At attempt 6 the step would be 500 ms × 64 = 32 s, capped to
// 30 s, so noJitter gives 15 s. At 62 the shift would overflow and at 200 it is out of range; both
// fall back to the 30 s cap.
TEST(Backoff, DoublesFromTheBaseWithJitterAndHonoursTheHint) {
  const Duration base = milliseconds(500);
  EXPECT_EQ(computeBackoff(0, base, Duration::zero(), noJitter), milliseconds(250));
  EXPECT_EQ(computeBackoff(0, base, Duration::zero(), topJitter), milliseconds(500));
  EXPECT_EQ(computeBackoff(1, base, Duration::zero(), noJitter), milliseconds(500));
  EXPECT_EQ(computeBackoff(2, base, Duration::zero(), topJitter), seconds(2));
  // The step stops at 30 s, also where doubling would overflow.
  EXPECT_EQ(computeBackoff(6, base, Duration::zero(), topJitter), seconds(30));
  EXPECT_EQ(computeBackoff(6, base, Duration::zero(), noJitter), seconds(15));
  EXPECT_EQ(computeBackoff(62, base, Duration::zero(), topJitter), seconds(30));
  EXPECT_EQ(computeBackoff(200, base, Duration::zero(), topJitter), seconds(30));
  // The server's hint wins when it is longer, uncapped; never when shorter.
  EXPECT_EQ(computeBackoff(0, base, seconds(120), topJitter), seconds(120));
  EXPECT_EQ(computeBackoff(2, base, milliseconds(10), topJitter), seconds(2));
  // A draw is asked for between 0 and half the step, inclusive.
  std::int64_t asked = -1;
  // At attempt 1 the step is 1 s, so the draw is asked for with half of it, 500 ms.
  computeBackoff(1, base, Duration::zero(), [&](std::int64_t max) {
    asked = max;
    return max;
  });
  // max is a count in Duration's own unit, so the expectation is converted from milliseconds and
  // not written as a bare number.
  EXPECT_EQ(asked, Duration(milliseconds(500)).count());
}

class Pipeline : public ClientFixture {};

// The three slashes added to the base are dropped, so paths join with one slash. Export sends a
// plain body; diff sends a gzip body with Content-Encoding. newRequest never sets Accept-Encoding,
// so its presence checks that the default transport beneath offers gzip.
TEST_F(Pipeline, SendsTheFixedHeadersAndJoinsTheBaseURLWithoutDoubleSlash) {
  Config cfg;
  cfg.BaseURL = fake.BaseURL() + "///";
  cfg.Timeout = seconds(300);
  cfg.TokenSource = tokens;
  cfg.UserAgent = "ostrelctl/1.2.3";
  auto c = NewClient(cfg);
  ASSERT_TRUE(c.has_value());
  fake.Push("export", Answer::JSON(kEmptyExport));
  fake.Push("diff", Answer::JSON(R"({"hashVersion":1,"baseVersion":"r1","added":[],"changed":[],"removed":[]})"));
  ASSERT_TRUE((*c)->BatchGet(ctx).has_value());
  ASSERT_TRUE((*c)->DiffManifest(ctx, domain::Manifest{}).has_value());
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/v1-beta/boundaryConfiguration:export");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer test-token");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "ostrelctl/1.2.3");
  EXPECT_EQ(reqs[0].Header("Accept-Encoding"), "gzip");
  EXPECT_FALSE(reqs[0].HasHeader("Content-Encoding"));
  EXPECT_EQ(reqs[0].body, R"({"hashVersion":1})");
  EXPECT_EQ(reqs[1].Header("Content-Encoding"), "gzip");
  EXPECT_EQ(reqs[1].body, R"({"hashVersion":1,"manifest":[]})");
}

// newRequest sets User-Agent only when the setting is non-empty, and the transport beneath must
// not add one of its own.
TEST_F(Pipeline, WithoutAUserAgentNoneIsSent) {
  Config cfg;
  cfg.BaseURL = fake.BaseURL();
  cfg.Timeout = seconds(300);
  cfg.TokenSource = tokens;
  fake.ExpectUserAgent("");
  fake.Push("export", Answer::JSON(kEmptyExport));
  ASSERT_TRUE((*NewClient(cfg))->BatchGet(ctx).has_value());
  EXPECT_FALSE(fake.Requests()[0].HasHeader("User-Agent"));
}

// Extra headers are added first under their canonical names, and the fixed ones are then Set over
// them. So "accept" and "user-agent" in lowercase are still replaced.
TEST_F(Pipeline, AnExtraHeaderCannotReplaceTheFixedOnes) {
  Client::Encoder body = [] { return Result<std::string>(R"({"hashVersion":1})"); };
  Client::Call call{.method = "POST", .body = &body, .retry = true};
  call.extra.Add("accept", "text/html");
  call.extra.Add("user-agent", "curl/8");
  fake.Push("export", Answer::JSON(kEmptyExport));
  ASSERT_TRUE(client->doPath(ctx, "/boundaryConfiguration:export", call).has_value());
  auto r = fake.Requests()[0];
  EXPECT_EQ(r.Header("Accept"), "application/json");
  EXPECT_EQ(r.Header("User-Agent"), "ostrelctl/1.2.3");
}

// Three 503s and a success need four attempts. With the fixture's 500 ms base and top jitter, the
// waits double to 500 ms, 1 s and 2 s on the fake clock. Each attempt fetches its own token. Each
// failed answer is logged once as a failed request, besides the retry lines.
TEST_F(Pipeline, RetriesTransientAnswersWithDoublingWaits) {
  for (int i = 0; i < 3; ++i) fake.Push("export", Answer::Error(503, "UNAVAILABLE", "busy"));
  fake.Push("export", Answer::JSON(kEmptyExport));
  ASSERT_TRUE(client->BatchGet(ctx).has_value());
  EXPECT_EQ(fake.Requests("export").size(), 4u);
  EXPECT_EQ(clock.Sleeps(), (std::vector<Duration>{milliseconds(500), seconds(1), seconds(2)}));
  EXPECT_EQ(tokens->calls, 4);  // a token for every attempt
  auto retries = log.matching("msg=\"bff retrying\"");
  ASSERT_EQ(retries.size(), 3u);
  EXPECT_NE(retries[0].find("method=POST url=" + url("/boundaryConfiguration:export") + " attempt=1 delay=500ms"),
            std::string::npos)
      << retries[0];
  EXPECT_NE(retries[2].find("attempt=3 delay=2s"), std::string::npos) << retries[2];
  EXPECT_EQ(log.matching("msg=\"bff request failed\"").size(), 3u);
}

TEST_F(Pipeline, TheLowestJitterHalvesEachStep) {
  // With a draw of 0 each wait is half its step: 250 ms, 500 ms, 1 s.
  client = make(3, noJitter);
  for (int i = 0; i < 3; ++i) fake.Push("export", Answer::Error(500, "", ""));
  fake.Push("export", Answer::JSON(kEmptyExport));
  ASSERT_TRUE(client->BatchGet(ctx).has_value());
  EXPECT_EQ(clock.Sleeps(), (std::vector<Duration>{milliseconds(250), milliseconds(500), seconds(1)}));
}

// The 7 s hint beats every jittered step (at most 2 s here), so every wait is 7 s. After the third
// retry doURL returns the marker itself, and RetryAfter still reads 7 s.
TEST_F(Pipeline, ExhaustedRetriesKeepTheMarkerAndTheHint) {
  for (int i = 0; i < 4; ++i) fake.Push("export", Answer::Error(429, "RATE_LIMITED", "later").With("Retry-After", "7"));
  auto r = client->BatchGet(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(fake.Requests("export").size(), 4u);
  EXPECT_EQ(clock.Sleeps(), (std::vector<Duration>{seconds(7), seconds(7), seconds(7)}));
  EXPECT_EQ(RetryAfter(r.error()), seconds(7));
  EXPECT_TRUE(errors::Is(r.error(), ErrRateLimited));
  EXPECT_EQ(r.error().Text(), "bff: rate limited: POST " + url("/boundaryConfiguration:export") + ": RATE_LIMITED: later");
}

TEST_F(Pipeline, NoRetriesMeansOneAttemptThatStillCarriesItsMarker) {
  // With no retries the first failure already exhausts them: the marker is returned without any
  // wait, and its 3 s hint is still readable.
  client = make(0);
  fake.Push("export", Answer::Error(503, "", "").With("Retry-After", "3"));
  auto r = client->BatchGet(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(fake.Requests("export").size(), 1u);
  EXPECT_EQ(RetryAfter(r.error()), seconds(3));
  EXPECT_TRUE(clock.Sleeps().empty());
}

// The 120 s hint is slept on the fake clock, and that sleep fails with the deadline. doURL then
// joins the sleep's error with what the marker wraps rather than the marker itself, so the text
// starts with the deadline and no hint is left.
TEST_F(Pipeline, AHintPastTheDeadlineEndsTheCallWithBothCauses) {
  fake.Push("export", Answer::Error(503, "UNAVAILABLE", "x").With("Retry-After", "120"));
  auto r = client->BatchGet(ctx);  // the export has 90 s
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(clock.Sleeps(), (std::vector<Duration>{seconds(120)}));
  EXPECT_TRUE(errors::Is(r.error(), platform::context::ErrDeadlineExceeded));
  EXPECT_TRUE(errors::Is(r.error(), ErrServiceUnavailable));
  EXPECT_EQ(RetryAfter(r.error()), Duration::zero());
  EXPECT_EQ(r.error().Text(), "context deadline exceeded: bff: service unavailable: POST " +
                                  url("/boundaryConfiguration:export") + ": UNAVAILABLE: x");
  EXPECT_EQ(fake.Requests("export").size(), 1u);
}

// The huge header saturates to kMaxRetryAfter, and sleepCtx never waits longer. The context's
// deadline still ends that wait.
TEST_F(Pipeline, AHugeRetryAfterSaturatesAndTheDeadlineStillBoundsIt) {
  fake.Push("export", Answer::Error(503, "", "").With("Retry-After", "99999999999999999999999"));
  auto r = client->BatchGet(ctx);
  ASSERT_FALSE(r.has_value());
  ASSERT_EQ(clock.Sleeps().size(), 1u);
  EXPECT_EQ(clock.Sleeps()[0], kMaxRetryAfter);
  EXPECT_TRUE(errors::Is(r.error(), platform::context::ErrDeadlineExceeded));
}

TEST_F(Pipeline, AnInterruptDuringABackoffWaitEndsTheCall) {
  // The cancellation lands on the backoff sleep after the first 502. As with a deadline, the
  // marker is unwrapped, so the error carries both causes and no RetryHint.
  context::Context run = context::Context().WithCancel();
  CancelOnSleep cancelling(&run);
  context::Context c = run.WithClock(cancelling);
  fake.Push("export", Answer::Error(502, "", ""));
  auto r = client->BatchGet(c);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), platform::context::ErrCanceled));
  EXPECT_TRUE(errors::Is(r.error(), ErrServiceUnavailable));
  EXPECT_EQ(errors::As<RetryHint>(r.error()), nullptr);
  EXPECT_EQ(fake.Requests("export").size(), 1u);
}

TEST_F(Pipeline, ADroppedConnectionIsATransportFailureAndRetried) {
  // A dropped connection fails before any answer, so exchangeFailure marks it retryable with no
  // hint. The one wait is the 500 ms step.
  fake.Push("export", Answer::Drop());
  fake.Push("export", Answer::JSON(kEmptyExport));
  ASSERT_TRUE(client->BatchGet(ctx).has_value());
  EXPECT_EQ(clock.Sleeps(), (std::vector<Duration>{milliseconds(500)}));

  // Without retries the same drop is returned as ErrTransport. The socket error names the fake's
  // port.
  client = make(0);
  fake.Push("export", Answer::Drop());
  auto r = client->BatchGet(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), ErrTransport));
  EXPECT_EQ(r.error().Text(), "bff: service unavailable: transport: POST " + url("/boundaryConfiguration:export") +
                                  ": read tcp 127.0.0.1:" + std::to_string(fake.Port()) +
                                  ": server closed the connection without answering");
}

// Each refused connection is a transport failure, so all three retries are used. The socket's
// OpError is still findable in the chain.
TEST_F(Pipeline, ARefusedConnectionIsRetriedThenReported) {
  ostrel::testing::ClosedPort closed;
  Config cfg;
  cfg.BaseURL = closed.URL() + "/v1-beta";
  cfg.Timeout = seconds(300);
  cfg.TokenSource = tokens;
  cfg.MaxRetries = 3;
  cfg.Random = topJitter;
  auto c = *NewClient(cfg);
  auto r = c->BatchGet(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), ErrTransport));
  EXPECT_EQ(clock.Sleeps().size(), 3u);
  const auto* op = errors::As<platform::http::OpError>(r.error());
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->Text(), "dial tcp 127.0.0.1:" + std::to_string(closed.Port()) + ": connect: connection refused");
}

// The apply call has retry off, so doURL returns its failure without looking for a marker. The
// marker is still inside, and its 4 s hint stays readable.
TEST_F(Pipeline, TheApplyIsNeverRepeated) {
  fake.Push("apply", Answer::Error(503, "UNAVAILABLE", "").With("Retry-After", "4"));
  auto r = client->BatchApply(ctx, domain::BatchApply{}, "rev-1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(fake.Requests("apply").size(), 1u);
  EXPECT_EQ(RetryAfter(r.error()), seconds(4));
  EXPECT_TRUE(clock.Sleeps().empty());
}

TEST_F(Pipeline, TheApplyIsNotRepeatedBeneathEitherOnADroppedConnection) {
  // A kept-alive connection exists; a request lost on a reused connection is
  // one that libcurl would quietly send again.
  fake.Push("export", Answer::JSON(kEmptyExport));
  ASSERT_TRUE(client->BatchGet(ctx).has_value());
  fake.Push("apply", Answer::Drop());
  fake.Push("apply", Answer::JSON(kApplied));
  auto r = client->BatchApply(ctx, domain::BatchApply{}, "rev-1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(fake.Requests("apply").size(), 1u);
  EXPECT_TRUE(errors::Is(r.error(), ErrTransport));
  EXPECT_FALSE(errors::Is(r.error(), ErrOutcomeIndeterminate));
  // A call that is never repeated uses a fresh connection, so its client port differs from the
  // kept-alive one the export used.
  EXPECT_NE(fake.Requests("apply")[0].remotePort, fake.Requests("export")[0].remotePort);
}

// Decoding failures carry no retry marker, so each case costs one request and no wait. The prefix
// is checked because each cause comes from the parser or the decoder.
TEST_F(Pipeline, AnAnswerThatCannotBeDecodedIsMalformedAndNotRetried) {
  struct C {
    const char* name;
    Answer answer;
  };
  const C cases[] = {
      {"empty body", Answer::JSON("")},
      {"not JSON", Answer::JSON("<html>")},
      {"type mismatch", Answer::JSON(R"({"hashVersion":"one"})")},
      {"cut short", Answer::Truncate(R"({"hashVersion":1,"boundaries":[)", 500)},
  };
  for (const auto& c : cases) {
    fake.Push("export", c.answer);
    auto r = client->BatchGet(ctx);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(errors::Is(r.error(), ErrMalformedResponse)) << c.name;
    EXPECT_EQ(r.error().Text().rfind("bff: malformed server response: decode POST " + url("/boundaryConfiguration:export") + ": ", 0), 0u)
        << r.error().Text();
  }
  EXPECT_EQ(fake.Requests("export").size(), 4u);
  EXPECT_TRUE(clock.Sleeps().empty());
}

// Only the answer's first JSON value is parsed; anything after it, even broken JSON, is ignored.
TEST_F(Pipeline, WhatFollowsTheFirstValueIsNotRead) {
  fake.Push("export", Answer::JSON(kEmptyExport + "\n{\"garbage\":"));
  EXPECT_TRUE(client->BatchGet(ctx).has_value());
  // Brackets and escaped quotes inside strings do not end the value early.
  const std::string tricky = R"({"note":"}]\"{[","hashVersion":1,"boundaries":[],"taints":[],"variables":[],"manifest":[]})";
  fake.Push("export", Answer::JSON(tricky + "]}\"x"));
  EXPECT_TRUE(client->BatchGet(ctx).has_value());
}

// Each cause is the parser's error at the point where the first value breaks the grammar. An input
// of only blanks has no value at all.
TEST_F(Pipeline, AFirstValueThatBreaksTheGrammarIsMalformedWhereItBreaks) {
  struct C {
    std::string body;
    std::string cause;
  };
  const C cases[] = {
      {R"({"hashVersion":1,])" "\n{}", "invalid character ']' looking for beginning of object key string"},
      {R"({"a":"b)" "\x01" R"("} {})", "invalid character '\\x01' in string literal"},
      // A bare word runs to the next delimiter: no prefix of it is taken for the value.
      {"123abc []", "invalid character 'a' after top-level value"},
      {"  ", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    fake.Push("export", Answer::JSON(c.body));
    auto r = client->BatchGet(ctx);
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_TRUE(errors::Is(r.error(), ErrMalformedResponse)) << c.body;
    EXPECT_EQ(r.error().Text(), "bff: malformed server response: decode POST " + url("/boundaryConfiguration:export") +
                                    ": " + c.cause)
        << c.body;
  }
}

// 70 << 20 is 73400320 decoded bytes, past the 67108864-byte cap. In the first answer the value
// ends early, so it parses, and the truncation is only consulted after a parse failure. In the
// second the value runs past the cap, the parse fails, and the truncation becomes the reported
// cause.
TEST_F(Pipeline, AnswersAreCappedAt64MiBOfDecodedBytes) {
  // Within the cap the value is complete, so what lies past the cap does not matter.
  fake.Push("export", Answer::JSON(kEmptyExport + std::string(70 << 20, ' ')).Encoded(Answer::Encoding::Gzip));
  EXPECT_TRUE(client->BatchGet(ctx).has_value());
  // A value that goes on past the cap is refused.
  fake.Push("export", Answer::JSON(R"({"hashVersion":1,"boundaries":[{"id":")" + std::string(70 << 20, 'a') + "\"}]}")
                          .Encoded(Answer::Encoding::Gzip));
  auto r = client->BatchGet(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), ErrMalformedResponse));
  EXPECT_NE(r.error().Text().find("answer larger than 67108864 bytes"), std::string::npos) << r.error().Text();
}

// Redirects are refused, so the 302 comes back as a non-2xx answer. It is reported by its status,
// carries no retry marker and is not followed.
TEST_F(Pipeline, ARedirectIsAnAnswerNotAnInvitation) {
  fake.Push("export", Answer::JSON("", 302).With("Location", "http://127.0.0.1:1/elsewhere"));
  auto r = client->BatchGet(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "bff: service unavailable: POST " + url("/boundaryConfiguration:export") + ": status 302");
  EXPECT_EQ(errors::As<RetryHint>(r.error()), nullptr);
  EXPECT_EQ(fake.Requests("export").size(), 1u);
}

// The fake holds the request and cancels the context meanwhile. endedByContext sees a non-deadline
// context error and reports a cancellation, which is not retried.
TEST_F(Pipeline, CancellationMidRequestEndsTheCallAtOnce) {
  context::Context run = ctx.WithCancel();
  fake.Push("export", Answer::Hang());
  fake.OnHold([&] { run.Cancel(); });
  auto r = client->BatchGet(run);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "bff: POST " + url("/boundaryConfiguration:export") + " canceled: context canceled");
  EXPECT_TRUE(errors::Is(r.error(), run.Err()));
  EXPECT_EQ(errors::As<RetryHint>(r.error()), nullptr);
  EXPECT_EQ(fake.Requests("export").size(), 1u);
}

// Advancing the clock past the export's 90 s while the fake holds the request expires the
// deadline, so the failure is ErrTimeout.
TEST_F(Pipeline, AnExpiredDeadlineDuringTheExchangeIsATimeout) {
  fake.Push("export", Answer::Hang());
  fake.OnHold([&] { clock.Advance(seconds(91)); });
  auto r = client->BatchGet(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), ErrTimeout));
  EXPECT_EQ(r.error().Text(),
            "bff: request timed out: POST " + url("/boundaryConfiguration:export") + ": context deadline exceeded");
  EXPECT_EQ(fake.Requests("export").size(), 1u);
}

// The libcurl transport with a hook that runs on the client's own thread when
// the first bytes of an answer body arrive: an interruption placed there
// comes after the headers, whatever the machine's load.
class OnFirstBodyBytes : public platform::http::Transport {
 public:
  // Copies the request so that its own sink can gather the body. The sink fires the hook once,
  // since exchange leaves it null, at the first piece. The gathered body is then handed back as
  // the response's own.
  errors::Result<platform::http::Response> RoundTrip(const Context& ctx,
                                                     const platform::http::Request& req) override {
    platform::http::Request r = req;
    std::string body;
    r.BodySink = [&](std::string_view piece) {
      body.append(piece);
      if (hook) std::exchange(hook, nullptr)();
      return true;
    };
    auto resp = inner_->RoundTrip(ctx, r);
    if (resp) resp->Body = std::move(body);
    return resp;
  }
  std::function<void()> hook;

 private:
  std::shared_ptr<platform::http::Transport> inner_ = platform::http::NewTransport();
};

// Retries are enabled, yet a body cut short by the context is not repeated. decodeAnswer sends the
// body's error through endedByContext and reports a cancellation or a timeout, neither of which
// carries a marker.
TEST_F(Pipeline, AnInterruptOrDeadlineWhileTheBodyIsReadStaysInTheChain) {
  auto transport = std::make_shared<OnFirstBodyBytes>();
  client = make(3, topJitter, transport);
  context::Context run = ctx.WithCancel();
  fake.Push("export", Answer::HangInBody(R"({"hashVersion":1,)", 4000));
  transport->hook = [&] { run.Cancel(); };
  auto r = client->BatchGet(run);
  ASSERT_FALSE(r.has_value());
  // Before or after the headers, the call ends the same way.
  EXPECT_EQ(r.error().Text(), "bff: POST " + url("/boundaryConfiguration:export") + " canceled: context canceled");
  EXPECT_TRUE(errors::Is(r.error(), run.Err()));
  EXPECT_FALSE(errors::Is(r.error(), ErrTransport));
  EXPECT_EQ(fake.Requests("export").size(), 1u);

  fake.Push("export", Answer::HangInBody(R"({"hashVersion":1,)", 4000));
  transport->hook = [&] { clock.Advance(seconds(301)); };
  auto d = client->BatchGet(ctx);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Text(),
            "bff: request timed out: POST " + url("/boundaryConfiguration:export") + ": context deadline exceeded");
  EXPECT_TRUE(errors::Is(d.error(), platform::context::ErrDeadlineExceeded));
  EXPECT_TRUE(errors::Is(d.error(), ErrTimeout));
  EXPECT_EQ(fake.Requests("export").size(), 2u) << "a body cut short is not repeated";
}

// Every answer has its headers and the first part of its body when the
// call's context ends, as the transport reports it: the body's failure is the
// context's own error.
class BodyCutShort : public platform::http::Transport {
 public:
  // end runs before the answer is built, so c.Err() is already set. The partial body then carries
  // the context's own error as its BodyErr.
  std::function<void()> end;
  int status = 200;
  std::vector<std::string> sent;  // method and URL of each request
  Result<platform::http::Response> RoundTrip(const context::Context& c, const platform::http::Request& req) override {
    sent.push_back(req.Method + " " + req.URL);
    end();
    platform::http::Response r;
    r.Status = status;
    // Both bodies stop partway, so neither would parse on its own.
    r.Body = status == 200 ? R"({"hashVersion":1,"verificationId":)" : R"({"error":{"code":"NOT_F)";
    r.BodyErr = c.Err();
    return r;
  }
};

// Turns a Result or a Status into its error, or a null error on success, so every endpoint call
// fits one signature.
template <class R>
errors::Error failureOf(const R& r) {
  return r ? errors::Error() : r.error();
}

// Every endpoint is tried under success and error statuses, each ended by an interrupt or by the
// deadline. A 2xx is judged in decodeAnswer and any other status in doOnce's BodyErr check; both
// must reach the same cancellation or timeout.
TEST(EveryEndpoint, ABodyCutShortByTheDeadlineIsATimeoutAndByAnInterruptACancellation) {
  using Endpoint = std::function<errors::Error(const Client&, const context::Context&)>;
  const std::pair<const char*, Endpoint> endpoints[] = {
      {"export", [](const Client& c, const context::Context& x) { return failureOf(c.BatchGet(x)); }},
      {"diff", [](const Client& c, const context::Context& x) { return failureOf(c.DiffManifest(x, {})); }},
      {"apply", [](const Client& c, const context::Context& x) { return failureOf(c.BatchApply(x, {}, "rev-1")); }},
      {"validate", [](const Client& c, const context::Context& x) { return failureOf(c.Validate(x, {}, "rev-1")); }},
      {"verify", [](const Client& c, const context::Context& x) { return failureOf(c.Verify(x, {}, "rev-1", "k")); }},
      {"run", [](const Client& c, const context::Context& x) { return failureOf(c.VerificationRun(x, "run-1", "", "")); }},
      {"test", [](const Client& c, const context::Context& x) { return failureOf(c.TestBoundaries(x, {})); }},
      {"schema", [](const Client& c, const context::Context& x) { return failureOf(c.Schema(x, "cedar")); }},
      {"skill", [](const Client& c, const context::Context& x) { return failureOf(c.Skill(x)); }},
  };
  // An error's body cut short ends the same way: the status it had begun to
  // explain is not the outcome.
  for (int status : {200, 400, 404, 429, 503})
  for (bool interrupt : {false, true}) {
    for (const auto& [name, call] : endpoints) {
      SCOPED_TRACE(std::string(name) + (interrupt ? ", interrupted" : ", past the deadline") + ", status " +
                   std::to_string(status));
      auto transport = std::make_shared<BodyCutShort>();
      transport->status = status;
      Config cfg;
      // The replaced transport answers every request, so nothing is ever dialled on this port.
      cfg.BaseURL = "http://127.0.0.1:9/v1-beta";
      cfg.Timeout = seconds(300);
      cfg.TokenSource = std::make_shared<StaticTokens>();
      cfg.MaxRetries = 3;
      cfg.Transport = transport;
      auto client = NewClient(cfg);
      ASSERT_TRUE(client.has_value());
      context::FakeClock clock;
      context::Context run = context::Context().WithClock(clock).WithCancel();
      // An hour is past the 300 s time-out, so the attempt's deadline has expired by the time the
      // body error is taken.
      transport->end = [&] { interrupt ? run.Cancel() : clock.Advance(std::chrono::hours(1)); };

      errors::Error err = call(**client, run);
      ASSERT_TRUE(err);
      // Retries are allowed here, so one request shows that the context's end is not marked
      // retryable.
      ASSERT_EQ(transport->sent.size(), 1u);  // never repeated
      EXPECT_FALSE(errors::Is(err, ErrMalformedResponse));
      EXPECT_FALSE(errors::Is(err, ErrOutcomeIndeterminate));
      if (interrupt) {
        EXPECT_EQ(err.Text(), "bff: " + transport->sent[0] + " canceled: context canceled");
        EXPECT_TRUE(errors::Is(err, platform::context::ErrCanceled));
      } else {
        EXPECT_EQ(err.Text(), "bff: request timed out: " + transport->sent[0] + ": context deadline exceeded");
        EXPECT_TRUE(errors::Is(err, ErrTimeout));
      }
    }
  }
}

// exchangeFailure wraps token failures as ErrUnauthorized or ErrTokenUnavailable, without a retry
// marker. Nothing is sent, and there is no wait.
TEST_F(Pipeline, TokenFailuresEndTheRequestBeforeItIsSent) {
  tokens->failure = errors::Errorf("%w: token endpoint returned 401: denied", ErrUnauthorized);
  auto r = client->BatchGet(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "bff: unauthorized: POST " + url("/boundaryConfiguration:export") +
                                  ": bff: unauthorized: token endpoint returned 401: denied");
  tokens->failure = errors::Errorf("%w after %d attempts: %w", ErrTokenUnavailable, 4, ErrServiceUnavailable);
  auto t = client->BatchGet(ctx);
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(errors::Is(t.error(), ErrTokenUnavailable));
  EXPECT_EQ(errors::As<RetryHint>(t.error()), nullptr);
  EXPECT_TRUE(fake.Requests().empty());
  EXPECT_TRUE(clock.Sleeps().empty());
}

// Every proxy variable points at a closed port, so success shows that the loopback request went
// direct.
TEST_F(Pipeline, ALoopbackBaseURLGoesDirectWhatEverTheProxyVariablesSay) {
  ostrel::testing::ClosedPort closed;
  std::string dead = closed.URL();
  ScopedEnv p1("HTTP_PROXY", dead), p2("http_proxy", dead), p3("HTTPS_PROXY", dead), p4("ALL_PROXY", dead);
  fake.Push("export", Answer::JSON(kEmptyExport));
  EXPECT_TRUE(client->BatchGet(ctx).has_value());
}

}  // namespace
}  // namespace ostrel::bff
