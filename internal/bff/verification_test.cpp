// The verification endpoints over HTTP: submission with its idempotency key,
// page reads with every check, the findings caps and the failed-run advice.
#include <chrono>

#include "internal/bff/test_support.h"

namespace ostrel::bff {
namespace {

using namespace testsupport;

// Built by appending: GCC 12 warns falsely about a literal joined in front of a temporary string.
std::string wrap(char open, const std::string& inner, char close) {
  std::string out(1, open);
  out += inner;
  out += close;
  return out;
}

// run wraps members in braces; arr wraps items in brackets.
std::string run(const std::string& members) { return wrap('{', members, '}'); }
std::string arr(const std::string& items) { return wrap('[', items, ']'); }

// A complete, consistent answer for run-1 in state succeeded, with overrides appended.
std::string page(const std::string& extra = "", const std::string& findings = "[]") {
  // extra is appended after the base members, so an override repeats a key; the cases rely on the
  // later value being the one read, as with page(R"("state":"failed")") reading as failed.
  std::string base = R"("verificationId":"run-1","state":"succeeded","hashVersion":1,"baseVersion":"rev-1",)"
                     R"("findings":)" + findings + R"(,"nextPageToken":"","truncated":false)";
  return run(extra.empty() ? base : base + "," + extra);
}

std::string finding(const std::string& code, const std::string& severity = "warning") {
  // A finding object with the given code and severity, and the message "m".
  return R"({"code":")" + code + R"(","severity":")" + severity + R"(","message":"m"})";
}

class Verification : public ClientFixture {
 protected:
  // The full text that an ErrMalformedResponse error gives for what.
  std::string malformed(const std::string& what) { return "bff: malformed server response: " + what; }
};

// A 503 and then a queued answer: the submission is sent twice, and both attempts carry the same
// 128-byte key (the limit itself) and the same body.
TEST_F(Verification, SubmissionCarriesTheKeyOnEveryAttempt) {
  std::string key(128, 'k');
  fake.Push("verify", Answer::Error(503, "", ""));
  fake.Push("verify", Answer::JSON(run(R"("verificationId":"run-9","state":"queued","hashVersion":1,"baseVersion":"rev-1")")));
  auto v = client->Verify(ctx, domain::BatchApply{}, "rev-1", key);
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_EQ(v->ID, "run-9");
  EXPECT_EQ(domain::StateText(v->State), "queued");
  EXPECT_TRUE(v->Findings.empty());  // a queued run may come without findings
  auto reqs = fake.Requests("verify");
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) EXPECT_EQ(r.Header("Idempotency-Key"), key);
  EXPECT_EQ(reqs[0].body, reqs[1].body);
  // An empty BatchApply encodes to exactly this body, with hashVersion 1 and the base version that
  // was sent.
  EXPECT_EQ(reqs[0].body,
            R"({"hashVersion":1,"baseVersion":"rev-1","manifest":[],"boundaries":[],"taints":[],"variables":[],"removed":[]})");
}

// One byte over the limit fails with both sizes in the text, and no request is made at all.
TEST_F(Verification, AKeyOverTheLimitIsRefusedBeforeAnythingIsSent) {
  auto v = client->Verify(ctx, domain::BatchApply{}, "rev-1", std::string(129, 'k'));
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().Text(), "bff: idempotency key is 129 bytes, over the 128-byte limit");
  EXPECT_TRUE(fake.Requests().empty());
}

// An empty key adds no Idempotency-Key header. The failed state without an error passes because a
// submission is checked leniently.
TEST_F(Verification, NoKeyNoHeader) {
  fake.Push("verify", Answer::JSON(run(R"("verificationId":"run-9","state":"failed","hashVersion":1,"baseVersion":"rev-1")")));
  auto v = client->Verify(ctx, domain::BatchApply{}, "rev-1", "");
  ASSERT_TRUE(v.has_value()) << v.error().Text();  // a failed submission may lack its error object
  EXPECT_FALSE(fake.Requests("verify").at(0).HasHeader("Idempotency-Key"));
}

// A 412 conflict keeps ErrBaseVersionConflict, and a busy refusal keeps ErrVerificationBusy.
TEST_F(Verification, SubmissionRefusalsKeepTheirValues) {
  fake.Push("verify", Answer::Error(412, "BASE_VERSION_CONFLICT", ""));
  EXPECT_TRUE(errors::Is(client->Verify(ctx, domain::BatchApply{}, "rev-1", "k").error(), ErrBaseVersionConflict));
  // The busy answer's details name run-77, which the advice turns into a --verification-id hint.
  fake.Push("verify", Answer::Error(429, "VERIFICATION_BUSY", "", R"([{"key":"run-77"}])"));
  auto busy = client->Verify(ctx, domain::BatchApply{}, "rev-1", "k");
  ASSERT_FALSE(busy.has_value());
  EXPECT_TRUE(errors::Is(busy.error(), ErrVerificationBusy));
  EXPECT_NE(errors::As<AdvisedError>(busy.error())->Advice.find("`--verification-id run-77`"), std::string::npos);
  EXPECT_EQ(fake.Requests("verify").size(), 2u);  // the busy answer naming a run is not repeated
}

// The id and the token are escaped in the sent target, and a 404 not-found keeps its own error
// rather than becoming a malformed one.
TEST_F(Verification, AReadEscapesTheIDAndThePageToken) {
  fake.Push("verification", Answer::Error(404, "VERIFICATION_NOT_FOUND", ""));
  auto r = client->VerificationRun(ctx, "a/b c", "tok en/+=", "");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), ErrVerificationNotFound));
  EXPECT_EQ(fake.Requests("verification").at(0).target,
            "/v1-beta/boundaryConfiguration/verifications/a%2Fb%20c?pageToken=tok+en%2F%2B%3D");
  // The empty-id call makes no request, so only the first read is recorded.
  EXPECT_EQ(client->VerificationRun(ctx, "", "", "").error().Text(), "bff: verification id is required");
  EXPECT_EQ(fake.Requests().size(), 1u);
}

// Each case is the consistent page with one member overridden or left out, read strictly as run-1.
// Every case must fail with exact text and wrap ErrMalformedResponse. expectBase is set only for
// the echo case, where rev-0 is expected and rev-1 comes back.
TEST_F(Verification, AReadIsCheckedStrictly) {
  struct C {
    const char* name;
    std::string body;
    std::string expectBase;
    std::string text;
  };
  const C cases[] = {
      {"no id", run(R"("state":"running","hashVersion":1,"baseVersion":"rev-1","findings":[])"), "",
       malformed("verification response has no id")},
      {"an id that is no identifier", page(R"("verificationId":"run/1")"), "",
       malformed("verification id \"run/1\" is not an identifier")},
      {"another run", page(R"("verificationId":"run-2")"), "", malformed("verification response is for \"run-2\", asked for \"run-1\"")},
      {"another hash version", page(R"("hashVersion":2)"), "", malformed("verification hash version 2, want 1")},
      {"another base version", page(), "rev-0", malformed("verification echoed base version \"rev-1\", sent \"rev-0\"")},
      {"no base version", page(R"("baseVersion":"")"), "", malformed("verification response has no base version")},
      {"failed without its error", page(R"("state":"failed")"), "", malformed("failed verification carries no error")},
      {"a state in capitals", page(R"("state":"FAILED")"), "", malformed("verification has unknown state \"FAILED\"")},
      {"another word", page(R"("state":"done")"), "", malformed("verification has unknown state \"done\"")},
      {"the engine's own state", page(R"("state":"nothingToCheck")"), "",
       malformed("verification has unknown state \"nothingToCheck\"")},
      {"an unknown severity", page("", arr(finding("C1", "critical"))), "",
       malformed("finding \"C1\" has unknown severity \"critical\"")},
      {"truncated without a token", page(R"("truncated":true)"), "",
       malformed("verification reports truncated=true with next page token \"\"")},
      {"a token without truncated", page(R"("nextPageToken":"p2")"), "",
       malformed("verification reports truncated=false with next page token \"p2\"")},
      {"no findings array", run(R"("verificationId":"run-1","state":"queued","hashVersion":1,"baseVersion":"rev-1")"), "",
       malformed("verification response has no findings array")},
  };
  for (const auto& c : cases) {
    // The fake answers each request with the next answer pushed for that endpoint, one per case.
    fake.Push("verification", Answer::JSON(c.body));
    auto r = client->VerificationRun(ctx, "run-1", "", c.expectBase);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), c.text) << c.name;
    EXPECT_TRUE(errors::Is(r.error(), ErrMalformedResponse)) << c.name;
  }
}

TEST_F(Verification, AFailedRunCarriesItsError) {
  // A failed run that carries its error object is accepted, and the code and message come through.
  fake.Push("verification", Answer::JSON(page(R"("state":"failed","error":{"code":"INTERNAL","message":"boom"})")));
  auto r = client->VerificationRun(ctx, "run-1", "", "rev-1");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_TRUE(r->Error.has_value());
  EXPECT_EQ(r->Error->Code, "INTERNAL");
  EXPECT_EQ(r->Error->Message, "boom");
}

// A failed run's code is shown in the health document: cut like its message,
// except the two codes whose advice is their own, which stay as sent.
TEST_F(Verification, AFailedRunsErrorIsShownCut) {
  // The first exchange teaches the client its token.
  fake.Push("verification", Answer::JSON(page()));
  ASSERT_TRUE(client->VerificationRun(ctx, "run-1", "", ""));
  // Token text inside a code is cut, giving X-[REDACTED]-1, while the two codes with their own
  // advice stay whole; the message is cut in every case.
  struct Case {
    std::string code, want;
  } cases[] = {
      {"X-test-token-1", "X-[REDACTED]-1"},
      {"VERIFICATION_BUSY", "VERIFICATION_BUSY"},
      {"VERIFICATION_UNAVAILABLE", "VERIFICATION_UNAVAILABLE"},
  };
  for (const Case& c : cases) {
    fake.Push("verification",
              Answer::JSON(page(R"("state":"failed","error":{"code":")" + c.code + R"(","message":"test-token now"})")));
    auto r = client->VerificationRun(ctx, "run-1", "", "rev-1");
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    ASSERT_TRUE(r->Error.has_value());
    EXPECT_EQ(r->Error->Code, c.want);
    EXPECT_EQ(r->Error->Message, "[REDACTED] now");
  }
}

TEST_F(Verification, AReadTheServiceRejectsIsAnAdvisedMalformedAnswer) {
  // A 422 validation rejection of a read becomes a malformed answer. It keeps the code BAD_ID and
  // gains advice, but is no longer a validation failure, and its text ends with an em dash
  // followed by the advice.
  fake.Push("verification", Answer::Error(422, "BAD_ID", "no such shape", R"([{"field":"id"}])"));
  auto r = client->VerificationRun(ctx, "run-1", "", "");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), ErrMalformedResponse));
  EXPECT_FALSE(errors::Is(r.error(), ErrValidationFailed));
  EXPECT_EQ(errors::As<ValidationError>(r.error()), nullptr);
  const AdvisedError* a = errors::As<AdvisedError>(r.error());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Code, "BAD_ID");
  EXPECT_EQ(a->Advice, "verification run-1 could not be read; check the id, and note that ids are kept for 24 hours");
  EXPECT_EQ(r.error().Text(), malformed("verification run-1 was rejected: BAD_ID: no such shape") + " \u2014 " + a->Advice);
}

TEST_F(Verification, FindingsAreReadPageByPage) {
  // The run holds F1 and points to p2. The two pushed pages add F2, then F3 and F4, and the last
  // page has no token, so there are four findings and the result is not truncated.
  domain::Verification first;
  first.ID = "run-1";
  first.State = domain::VerificationState::Succeeded;
  first.HashVersion = 1;
  first.BaseVersion = "rev-1";
  first.Findings = {domain::Finding{}};
  first.Findings[0].Code = "F1";
  first.NextPageToken = "p2";
  first.Truncated = true;
  fake.Push("verification", Answer::JSON(page(R"("nextPageToken":"p3","truncated":true)", arr(finding("F2")))));
  fake.Push("verification", Answer::JSON(page("", arr(finding("F3") + "," + finding("F4")))));
  auto all = client->VerificationFindings(ctx, first);
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  ASSERT_EQ(all->Findings.size(), 4u);
  EXPECT_EQ(all->Findings[3].Code, "F4");
  EXPECT_FALSE(all->Truncated);
  EXPECT_TRUE(all->NextPageToken.empty());
  auto reqs = fake.Requests("verification");
  ASSERT_EQ(reqs.size(), 2u);
  // Each request asks for the token that the previous page gave.
  EXPECT_EQ(reqs[0].query, "pageToken=p2");
  EXPECT_EQ(reqs[1].query, "pageToken=p3");
}

TEST_F(Verification, APageThatRepeatsItsTokenIsRefused) {
  // The page asked for with p2 gives back p2, so reading stops at page 2 with an error instead of
  // asking again.
  domain::Verification first;
  first.ID = "run-1";
  first.BaseVersion = "rev-1";
  first.NextPageToken = "p2";
  first.Truncated = true;
  fake.Push("verification", Answer::JSON(page(R"("nextPageToken":"p2","truncated":true)")));
  auto r = client->VerificationFindings(ctx, first);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), malformed("findings page 2 repeated its page token"));
}

TEST_F(Verification, AFailedPageReadIsAdvisedAndKeepsItsValue) {
  client = make(0);
  domain::Verification first;
  first.ID = "run-1";
  first.BaseVersion = "rev-1";
  first.NextPageToken = "p2";
  first.Truncated = true;
  // Page 2 arrives and points to p3, then the read of page 3 fails with 429. The error keeps
  // ErrRateLimited under paging advice with an empty code, and its text names page 3.
  fake.Push("verification", Answer::JSON(page(R"("nextPageToken":"p3","truncated":true)")));
  fake.Push("verification", Answer::Error(429, "RATE_LIMITED", "slow"));
  auto r = client->VerificationFindings(ctx, first);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), ErrRateLimited));
  const AdvisedError* a = errors::As<AdvisedError>(r.error());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Code, "");
  EXPECT_EQ(a->Advice, "could not read all findings for verification run-1; re-read it with `--verification-id run-1`");
  EXPECT_EQ(r.error().Text().rfind("bff: read findings page 3 of run-1: bff: rate limited: GET ", 0), 0u)
      << r.error().Text();
}

// A run id and a page token are words of an earlier answer: a service that
// echoes the bearer token in them gets the token sent back as it asked, and
// never shown in an error, its advice or the log.
TEST_F(Verification, AnswerWordsInAReadsAddressAreShownCut) {
  // The run id and the page token are both the token text. The request target still carries them
  // as given, while the error text, the advice and the log show only the cut form.
  client = make(1);
  // The first exchange teaches the client its token.
  fake.Push("verification", Answer::JSON(page()));
  ASSERT_TRUE(client->VerificationRun(ctx, "run-1", "", ""));
  domain::Verification first;
  first.ID = "test-token";
  first.BaseVersion = "rev-1";
  first.NextPageToken = "test-token";
  first.Truncated = true;
  fake.Push("verification", Answer::Error(503, "UNAVAILABLE", "down"));
  fake.Push("verification", Answer::Error(503, "UNAVAILABLE", "down"));
  auto r = client->VerificationFindings(ctx, first);
  ASSERT_FALSE(r.has_value());
  // Request 0 is the teaching exchange, so request 1 is the first page read.
  EXPECT_EQ(fake.Requests("verification").at(1).target,
            "/v1-beta/boundaryConfiguration/verifications/test-token?pageToken=test-token");
  const AdvisedError* a = errors::As<AdvisedError>(r.error());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Advice,
            "could not read all findings for verification [REDACTED]; re-read it with `--verification-id [REDACTED]`");
  EXPECT_EQ(r.error().Text().find("test-token"), std::string::npos) << r.error().Text();
  // The shown URL is built from the cut words and then escaped, so the brackets appear as %5B and
  // %5D.
  EXPECT_NE(r.error().Text().find("/verifications/%5BREDACTED%5D?pageToken=%5BREDACTED%5D"), std::string::npos)
      << r.error().Text();
  // The log records a retry of the 503, yet no log line holds the token.
  EXPECT_FALSE(log.matching("msg=\"bff retrying\"").empty());
  EXPECT_TRUE(log.matching("test-token").empty());
}

TEST_F(Verification, ReadingStopsAtTheClientsPageCap) {
  domain::Verification first;
  first.ID = "run-1";
  first.BaseVersion = "rev-1";
  first.NextPageToken = "p2";
  first.Truncated = true;
  // 249 pages are queued, p2 to p250, each with one finding and the next token. Counting the run
  // as page 1, the 200-page cap is reached after 199 fetches, so 199 findings return, truncated,
  // with p201, the token of the first page not read.
  for (int p = 2; p <= 250; ++p) {
    std::string extra = R"("nextPageToken":"p)";
    extra += std::to_string(p + 1);
    extra += R"(","truncated":true)";
    std::string code = "F";
    code += std::to_string(p);
    fake.Push("verification", Answer::JSON(page(extra, arr(finding(code)))));
  }
  auto r = client->VerificationFindings(ctx, first);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(fake.Requests("verification").size(), 199u);
  EXPECT_EQ(r->Findings.size(), 199u);
  EXPECT_TRUE(r->Truncated);
  EXPECT_EQ(r->NextPageToken, "p201");
  auto warn = log.matching("bff: findings truncated at the client cap");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find("level=WARN"), std::string::npos);
  // The cap check fires with pages at 200 and findings at 199, and the warning also names both
  // caps.
  EXPECT_NE(warn[0].find("pages=200 findings=199 maxPages=200 maxFindings=40000"), std::string::npos) << warn[0];
}

TEST_F(Verification, ReadingStopsAtTheClientsFindingCap) {
  // The run already holds 40000 findings, the finding cap, so no request is made and the result
  // stays truncated at p2.
  domain::Verification first;
  first.ID = "run-1";
  first.BaseVersion = "rev-1";
  first.NextPageToken = "p2";
  first.Truncated = true;
  first.Findings.resize(40000);
  auto r = client->VerificationFindings(ctx, first);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(fake.Requests().empty());
  EXPECT_TRUE(r->Truncated);
  EXPECT_EQ(r->NextPageToken, "p2");
}

}  // namespace
}  // namespace ostrel::bff
