// The client-credentials token source against the HTTPS sign-in fake, reached
// as in production: through a CONNECT proxy named by HTTPS_PROXY, with the
// test CA trusted through SSL_CERT_FILE and certificate checks on.
#include "internal/bff/token.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "internal/bff/test_support.h"
#include "testing/connect_relay.h"
#include "testing/fake_signin.h"

namespace ostrel::bff {
namespace {

using namespace testsupport;
using ostrel::testing::ConnectRelay;
using ostrel::testing::FakeSignin;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Drives the client-credentials token source end to end. Each Tokens test gets a fresh sign-in
// fake, a relay reached through HTTPS_PROXY, the fake's CA as the trust file, a fake clock and a
// source built from config(). Tests queue answers on the fake, call Token with a context on the
// fake clock, and then check the token or error text, the requests the fake recorded and the
// sleeps the clock logged. TearDown turns each rule violation the fake reports into a failure.
// kSecret is the client secret, whose text must never appear in an error or a log line.
const std::string kSecret = "s3cr3t-Zq9!x";
const std::string kAudience = "https://api.eu.ostrel.example";

// A clock on which every wait overshoots, as a machine that slept would.
class OvershootingClock : public context::FakeClock {
 public:
  // The clock advances by 1000 times the requested wait before checking the context. With a 60 s
  // deadline, the first 500 ms backoff moves the clock 500 s and ends the context.
  errors::Status Sleep(const context::Context& ctx, context::Duration d) override {
    Advance(d * 1000);
    if (auto e = ctx.Err()) return errors::Fail(e);
    return {};
  }
};

class Tokens : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& v : signin.Violations()) ADD_FAILURE() << "token request broke the rules: " << v;
  }

  ClientCredentialsConfig config() {
    ClientCredentialsConfig cfg;
    cfg.TokenURL = signin.TokenURL();
    cfg.ClientID = "client-1";
    cfg.ClientSecret = kSecret;
    cfg.Audience = kAudience;
    cfg.Organization = "org-1";
    // With this jitter source, the backoff sleeps come out as the exact doublings the tests
    // expect.
    cfg.Random = topJitter;
    return cfg;
  }
  std::shared_ptr<TokenSource> make(ClientCredentialsConfig cfg) {
    auto s = NewClientCredentialsTokenSource(std::move(cfg));
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    return *s;
  }

  // Members are constructed in declaration order: the relay needs signin's port, and source needs
  // signin's URL through config().
  CleanNetworkEnv env;
  FakeSignin signin;
  ConnectRelay relay{signin.Port()};
  ScopedEnv proxy{"HTTPS_PROXY", relay.URL()};
  ScopedEnv trust{"SSL_CERT_FILE", signin.CAFile()};
  context::FakeClock clock;
  // As the pipeline hands it over: the attempt's context with its deadline.
  context::Context ctx = context::Context().WithClock(clock).WithTimeout(seconds(300));
  // For tests that move the clock by days.
  context::Context noDeadline = context::Context().WithClock(clock);
  std::shared_ptr<TokenSource> source = make(config());
};

// Each case starts from a full config and clears one field, so exactly one check fails.
TEST(NewClientCredentialsTokenSource, RefusesIncompleteSettings) {
  struct C {
    const char* name;
    ClientCredentialsConfig cfg;
    const char* want;
  };
  auto full = [] {
    ClientCredentialsConfig c;
    c.TokenURL = "https://signin.example/oauth/token";
    c.ClientID = "id";
    c.ClientSecret = "secret";
    c.Organization = "org";
    return c;
  };
  C cases[] = {{"no URL", full(), "bff: token URL is required"},
               {"no id", full(), "bff: client id and secret are required"},
               {"no secret", full(), "bff: client id and secret are required"},
               {"no organization", full(), "bff: organization is required (the account is org-scoped)"}};
  cases[0].cfg.TokenURL.clear();
  cases[1].cfg.ClientID.clear();
  cases[2].cfg.ClientSecret.clear();
  cases[3].cfg.Organization.clear();
  for (auto& c : cases) {
    auto s = NewClientCredentialsTokenSource(c.cfg);
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_EQ(s.error().Text(), c.want) << c.name;
  }
  EXPECT_TRUE(NewClientCredentialsTokenSource(full()).has_value());  // an empty audience is fine
}

// The recorded relay target shows the exchange went through the proxy to port 443 of the fake's
// host.
TEST_F(Tokens, ObtainsATokenOverVerifiedTLSThroughTheProxy) {
  signin.ExpectClient("client-1", kSecret, kAudience, "org-1");
  auto t = source->Token(ctx);
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  EXPECT_EQ(*t, signin.IssuedTokens().at(0));
  auto reqs = signin.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"audience":")" + kAudience + R"(","client_id":"client-1","client_secret":")" + kSecret +
                              R"(","grant_type":"client_credentials","organization":"org-1"})");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(relay.Targets(), std::vector<std::string>{signin.Host() + ":443"});
}

TEST_F(Tokens, AnEmptyAudienceIsSentAsIs) {
  auto cfg = config();
  cfg.Audience.clear();
  source = make(cfg);
  ASSERT_TRUE(source->Token(ctx).has_value());
  EXPECT_NE(signin.Requests().at(0).body.find(R"("audience":"",)"), std::string::npos);
}

// Clearing the trust file makes the handshake fail. That failure counts as transient, so four
// attempts are made with waits of 500 ms, 1 s and 2 s, and the fake records no request.
TEST_F(Tokens, WithoutTheTestCATheCertificateIsRefused) {
  ScopedEnv untrusted("SSL_CERT_FILE", std::nullopt);
  auto t = source->Token(ctx);
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(errors::Is(t.error(), ErrTokenUnavailable));
  EXPECT_TRUE(errors::Is(t.error(), ErrTransport));
  EXPECT_EQ(t.error().Text(),
            "bff: could not obtain an access token after 4 attempts: bff: service unavailable: transport: token "
            "request: tls: failed to verify certificate: x509: certificate signed by unknown authority");
  EXPECT_EQ(clock.Sleeps(), (std::vector<Duration>{milliseconds(500), seconds(1), seconds(2)}));
  EXPECT_TRUE(signin.Requests().empty());
}

// The expected values are 80 % truncated. For example, 86400 gives 69120, 3599 gives 2879, and 1
// gives 0. An absent, zero or negative value falls back to 3600 and gives 2880.
TEST_F(Tokens, KeepsATokenForFourFifthsOfItsLifetime) {
  struct C {
    const char* expiresIn;  // the member as written, or nullptr when absent
    Duration kept;
  };
  const C cases[] = {
      {"86400", seconds(69120)}, {"3599", seconds(2879)}, {"1", seconds(0)},
      {nullptr, seconds(2880)},  {"0", seconds(2880)},    {"-5", seconds(2880)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expiresIn ? c.expiresIn : "absent");
    // A fake and relay per case keep each request count at zero, while the shared clock keeps
    // advancing across the cases.
    FakeSignin s;
    ConnectRelay r(s.Port());
    ScopedEnv p("HTTPS_PROXY", r.URL()), t("SSL_CERT_FILE", s.CAFile());
    std::string body = R"({"access_token":"first")";
    if (c.expiresIn) body += std::string(R"(,"expires_in":)") + c.expiresIn;
    s.Push(ostrel::testing::Answer::JSON(body + "}"));
    auto cfg = config();
    cfg.TokenURL = s.TokenURL();
    auto src = make(cfg);
    ASSERT_EQ(*src->Token(noDeadline), "first");
    // One second before the end the cached token still serves; at exactly the kept time, the
    // source fetches again.
    if (c.kept > Duration::zero()) {
      clock.Advance(c.kept - seconds(1));
      EXPECT_EQ(*src->Token(noDeadline), "first");
      EXPECT_EQ(s.Requests().size(), 1u);
      clock.Advance(seconds(1));
    }
    auto again = src->Token(noDeadline);
    ASSERT_TRUE(again.has_value()) << again.error().Text();
    EXPECT_NE(*again, "first");  // fetched anew
    EXPECT_EQ(s.Requests().size(), 2u);
  }
}

// 0.8 times the int64 maximum exceeds the cap, so the token lasts exactly kMaxTokenLifetime and
// then expires.
TEST_F(Tokens, AnAbsurdLifetimeIsClampedWithoutOverflow) {
  signin.Push(ostrel::testing::Answer::JSON(R"({"access_token":"forever","expires_in":9223372036854775807})"));
  ASSERT_EQ(*source->Token(noDeadline), "forever");
  clock.Advance(kMaxTokenLifetime - seconds(1));
  EXPECT_EQ(*source->Token(noDeadline), "forever");
  clock.Advance(seconds(1));
  EXPECT_NE(*source->Token(noDeadline), "forever");
}

// Unreadable answers are not repeated: one request per case and no sleeps. The empty-token text
// repeats its prefix because terminal wraps an error that already carries ErrTokenUnavailable.
TEST_F(Tokens, AGrantThatCannotBeReadIsNotRepeated) {
  struct C {
    const char* name;
    std::string body;
    std::string text;
  };
  const C cases[] = {
      {"a fractional lifetime", R"({"access_token":"a","expires_in":86400.5})",
       "bff: could not obtain an access token: bff: decode token response: "},
      {"a lifetime as text", R"({"access_token":"a","expires_in":"86400"})",
       "bff: could not obtain an access token: bff: decode token response: "},
      {"not JSON", "<html>", "bff: could not obtain an access token: bff: decode token response: "},
      {"two values", R"({"access_token":"a"} {})", "bff: could not obtain an access token: bff: decode token response: "},
      {"an empty token", R"({"access_token":"","expires_in":60})",
       "bff: could not obtain an access token: bff: could not obtain an access token: the token endpoint returned an "
       "empty access token"},
      {"no token", R"({"expires_in":60})",
       "bff: could not obtain an access token: bff: could not obtain an access token: the token endpoint returned an "
       "empty access token"},
  };
  for (const auto& c : cases) {
    signin.Push(ostrel::testing::Answer::JSON(c.body));
    auto t = make(config())->Token(ctx);
    ASSERT_FALSE(t.has_value()) << c.name;
    EXPECT_TRUE(errors::Is(t.error(), ErrTokenUnavailable)) << c.name;
    // rfind at position 0 is a starts-with test; decode errors carry parser detail after the
    // prefix.
    EXPECT_EQ(t.error().Text().rfind(c.text, 0), 0u) << c.name << ": " << t.error().Text();
  }
  EXPECT_EQ(signin.Requests().size(), std::size(cases));
  EXPECT_TRUE(clock.Sleeps().empty());
}

// The 302 with a Location header is not followed. Every status here is unauthorized, without the
// token-unavailable wrapper, and the body text is trimmed of surrounding whitespace.
TEST_F(Tokens, RefusedCredentialsAreUnauthorizedAndNotRepeated) {
  struct C {
    int status;
    std::string body;
    std::string text;
  };
  const C cases[] = {
      {401, "  {\"error\":\"access_denied\"}\n", R"(bff: unauthorized: token endpoint returned 401: {"error":"access_denied"})"},
      {403, "forbidden", "bff: unauthorized: token endpoint returned 403: forbidden"},
      {302, "", "bff: unauthorized: token endpoint returned 302: "},
      {204, "", "bff: unauthorized: token endpoint returned 204: "},
  };
  for (const auto& c : cases) {
    signin.Push(ostrel::testing::Answer::Raw(c.status, c.body, "text/plain").With("Location", "https://elsewhere.example/"));
    auto t = make(config())->Token(ctx);
    ASSERT_FALSE(t.has_value()) << c.status;
    EXPECT_EQ(t.error().Text(), c.text);
    EXPECT_TRUE(errors::Is(t.error(), ErrUnauthorized));
    EXPECT_FALSE(errors::Is(t.error(), ErrTokenUnavailable));
  }
  EXPECT_EQ(signin.Requests().size(), 4u);
  EXPECT_TRUE(clock.Sleeps().empty());

  // A secret the fake does not expect is also refused as unauthorized.
  signin.ExpectClient("client-1", "another secret", kAudience, "org-1");
  auto wrong = make(config())->Token(ctx);
  EXPECT_TRUE(errors::Is(wrong.error(), ErrUnauthorized));
}

// The sign-in service echoes the secret, and the redactor cuts it from the error text.
TEST_F(Tokens, TheSecretNeverReachesAnErrorText) {
  signin.Push(ostrel::testing::Answer::Raw(400, "bad client_secret " + kSecret, "text/plain"));
  auto t = source->Token(ctx);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Text(), "bff: unauthorized: token endpoint returned 400: bad client_secret [REDACTED]");
}

// Three 503 answers are queued, so the fourth request succeeds after waits of 500 ms, 1 s and 2 s.
TEST_F(Tokens, TransientFailuresAreRepeatedWithBackoff) {
  for (int i = 0; i < 3; ++i) signin.Push(ostrel::testing::Answer::Raw(503, "down", "text/plain"));
  auto t = source->Token(ctx);
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  EXPECT_EQ(signin.Requests().size(), 4u);
  EXPECT_EQ(clock.Sleeps(), (std::vector<Duration>{milliseconds(500), seconds(1), seconds(2)}));

  // Expired by now, so the next call fetches again.
  clock.Advance(hours(24 * 2));
  // The clock moved two days past the old context's 300 s deadline, so a fresh context is needed.
  ctx = context::Context().WithClock(clock).WithTimeout(seconds(300));
  // All four answers fail. Each Retry-After of 5 sets every wait to 5 s, and the body " gateway "
  // is trimmed to "gateway".
  for (int i = 0; i < 4; ++i) signin.Push(ostrel::testing::Answer::Raw(502, " gateway ", "text/plain").With("Retry-After", "5"));
  auto gone = source->Token(ctx);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Text(),
            "bff: could not obtain an access token after 4 attempts: bff: service unavailable: token endpoint returned "
            "502: gateway");
  EXPECT_TRUE(errors::Is(gone.error(), ErrServiceUnavailable));
  auto sleeps = clock.Sleeps();
  EXPECT_EQ(std::vector<Duration>(sleeps.end() - 3, sleeps.end()), (std::vector<Duration>{seconds(5), seconds(5), seconds(5)}));
}

// The 30 s hint exceeds the 10 s left, so the fetch ends without sleeping after one request.
TEST_F(Tokens, GivesUpAtOnceWhenTheNextWaitWouldPassTheDeadline) {
  context::Context tight = context::Context().WithClock(clock).WithTimeout(seconds(10));
  signin.Push(ostrel::testing::Answer::Raw(429, "slow down", "text/plain").With("Retry-After", "30"));
  auto t = source->Token(tight);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Text(),
            "bff: could not obtain an access token: next retry needs 30s, past the request deadline: bff: rate limited: "
            "token endpoint returned 429: slow down");
  EXPECT_TRUE(errors::Is(t.error(), ErrRateLimited));
  EXPECT_EQ(signin.Requests().size(), 1u);
  EXPECT_TRUE(clock.Sleeps().empty());
}

TEST_F(Tokens, ADeadlineThatPassesDuringAWaitEndsTheFetch) {
  OvershootingClock overshoot;
  context::Context c = context::Context().WithClock(overshoot).WithTimeout(seconds(60));
  signin.Push(ostrel::testing::Answer::Raw(503, "down", "text/plain"));
  auto t = source->Token(c);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Text(),
            "bff: could not obtain an access token: retry backoff hit the request deadline: bff: service unavailable: "
            "token endpoint returned 503: down: context deadline exceeded");
  EXPECT_TRUE(errors::Is(t.error(), platform::context::ErrDeadlineExceeded));
}

// The cancellation that fires during the backoff comes back as the very ErrCanceled value,
// unwrapped.
TEST_F(Tokens, AnInterruptDuringAWaitIsTheCancellationItself) {
  context::Context run = context::Context().WithCancel();
  CancelOnSleep cancelling(&run);
  signin.Push(ostrel::testing::Answer::Raw(503, "down", "text/plain"));
  auto t = source->Token(run.WithClock(cancelling));
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(t.error().SameAs(platform::context::ErrCanceled));
}

// An answer that stops in its body (or before it: the sign-in sits behind TLS
// and a relay, so the client may not have its headers yet) while the context
// of the call that needs the token ends: the sign-in service is not at fault,
// so nothing is repeated and the end of that context is the failure.
TEST_F(Tokens, AnExchangeThatTheCallersContextEndsIsNotRepeated) {
  // The two cases end the call in different ways: cancel the run, or move the clock past the
  // call's 20 s deadline, which is shorter than the 30 s exchange limit.
  for (bool interrupt : {false, true}) {
    SCOPED_TRACE(interrupt ? "interrupted" : "past the call's deadline");
    context::Context run = context::Context().WithClock(clock).WithCancel();
    context::Context call = run.WithTimeout(seconds(20));
    signin.OnHold([&] { interrupt ? run.Cancel() : clock.Advance(seconds(21)); });
    signin.Push(ostrel::testing::Answer::HangInBody(R"({"access_token":"tok",)", 400));
    std::size_t before = signin.Requests().size();
    auto t = source->Token(call);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(signin.Requests().size(), before + 1);
    EXPECT_TRUE(errors::Is(t.error(), interrupt ? platform::context::ErrCanceled : platform::context::ErrDeadlineExceeded))
        << t.error().Text();
    EXPECT_FALSE(errors::Is(t.error(), ErrTransport)) << t.error().Text();
    EXPECT_FALSE(errors::Is(t.error(), ErrTokenUnavailable)) << t.error().Text();
  }
}

// Its own time-out for one exchange is the sign-in service's fault: repeated.
TEST_F(Tokens, AnExchangeThatOutlastsItsOwnTimeOutIsRepeated) {
  // Moving the clock 31 s passes the exchange's own 30 s limit but stays within ctx's 300 s, so
  // the failure is treated as transport and the fetch is repeated.
  signin.OnHold([&] { clock.Advance(seconds(31)); });
  signin.Push(ostrel::testing::Answer::HangInBody(R"({"access_token":"tok",)", 400));
  signin.Push(FakeSignin::Grant("second", 3600));
  auto t = source->Token(ctx);
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  EXPECT_EQ(*t, "second");
  EXPECT_EQ(signin.Requests().size(), 2u);
}

// Whether the thread sleeps in the kernel, as one waiting for a lock does.
bool asleep(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');  // the state follows the command name
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

// The first caller holds the lock through a hanging fetch. The second thread is started from the
// hold and blocks on that lock, and only then is the fetch released, so both callers get one token
// from one request.
TEST_F(Tokens, ConcurrentCallersShareOneFetch) {
  auto held = FakeSignin::Grant("shared", 3600);
  held.kind = ostrel::testing::Answer::Kind::Hang;
  signin.Push(held);
  std::thread second;
  std::string secondToken;
  std::atomic<pid_t> secondTid{0};
  std::atomic<bool> secondDone{false};
  signin.OnHold([&] {
    second = std::thread([&] {
      secondTid = ::gettid();
      secondToken = *source->Token(ctx);
      secondDone = true;
    });
    // The first fetch holds the lock until released: release it only once the
    // second caller waits for that lock. Nothing between the start of the
    // thread and the lock sleeps.
    while (!secondDone && (secondTid == 0 || !asleep(secondTid))) std::this_thread::yield();
    signin.Release();
  });
  auto first = source->Token(ctx);
  second.join();
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(*first, "shared");
  EXPECT_EQ(secondToken, "shared");
  EXPECT_EQ(signin.Requests().size(), 1u);
}

// A whole run at debug level that fetches a new token for every request.
TEST_F(Tokens, NeitherTheSecretNorATokenReachesTheLogOrAnError) {
  // The account fake admits only the four issued tokens.
  FakeAccount account;
  std::vector<std::string> issued;
  // Four requests below, each with a token of its own: a lifetime of 0 s is fetched anew each time.
  for (int i = 1; i <= 4; ++i) {
    issued.push_back("tok-" + std::to_string(i) + "-Xk29");
    // A lifetime of 1 s is kept for 0.8 s, truncated to 0, so each request fetches a new token.
    signin.Push(FakeSignin::Grant(issued.back(), 1));
  }
  account.AcceptTokens(issued);
  LogLines log;
  Config cfg;
  cfg.BaseURL = account.BaseURL();
  cfg.Timeout = seconds(300);
  cfg.TokenSource = source;
  cfg.Logger = log.logger();
  cfg.MaxRetries = 3;
  cfg.Random = topJitter;
  auto client = *NewClient(cfg);
  context::Context run = context::Context().WithClock(clock);

  std::vector<std::string> texts;
  // The export is retried after the 503, and each try fetches its own token, which uses the first
  // two grants.
  account.Push("export", Answer::Error(503, "UNAVAILABLE", "try later"));
  account.Push("export", Answer::JSON(R"({"hashVersion":1,"manifest":[]})"));
  EXPECT_TRUE(client->BatchGet(run).has_value());
  // A service that echoes the bearer value back gets it cut out.
  account.Push("validate", Answer::Error(400, "BAD_HEADER", "Authorization: Bearer " + issued[2]));
  texts.push_back(client->Validate(run, domain::BatchApply{}, "rev-1").error().Text());
  account.Push("diff", Answer::Error(422, "INVALID_SYNC_REQUEST", issued[3], R"([{"message":")" + issued[3] + R"("}])"));
  auto rejected = client->DiffManifest(run, domain::Manifest{});
  texts.push_back(rejected.error().Text());
  // The validation details are checked too, because the diff answer echoes a token in its message.
  for (const auto& d : errors::As<ValidationError>(rejected.error())->Details) texts.push_back(d.Message);
  signin.Push(ostrel::testing::Answer::Raw(401, "denied for " + kSecret, "text/plain"));
  texts.push_back(client->BatchGet(run).error().Text());

  // Five fetches in total: two for export, one each for validate and diff, and the refused fifth.
  EXPECT_EQ(signin.Requests().size(), 5u);
  ASSERT_FALSE(log.lines.empty());
  std::vector<std::string> everything = log.lines;
  everything.insert(everything.end(), texts.begin(), texts.end());
  // Every log line and every error text is searched for the secret and for each issued token.
  for (const auto& line : everything) {
    EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
    for (const auto& tok : issued) EXPECT_EQ(line.find(tok), std::string::npos) << line;
  }
  for (const auto& v : account.Violations()) ADD_FAILURE() << v;
}

}  // namespace
}  // namespace ostrel::bff
