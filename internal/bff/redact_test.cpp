// The credentials are cut from whatever the services say, however they spell
// them; resources are the user's data and are taken as sent.
#include "internal/bff/redact.h"

#include <chrono>

#include "internal/bff/test_support.h"
#include "internal/bff/token.h"

namespace ostrel::bff {
namespace {

using namespace testsupport;

constexpr const char* kSecret = "s3cr3t-value";
constexpr const char* kToken = "eyJhbGciOiJSUzI1NiJ9.payload/sig";

TEST(Redactor, CutsEverySecretInAnySpelling) {
  Redactor r;
  r.Add(kSecret);
  r.Add(kToken);
  r.Add("");  // nothing to cut
  struct C {
    const char* name;
    std::string body;
    std::string want;
  };
  const C cases[] = {
      {"plain text", std::string("secret ") + kSecret + ", token " + kToken + ".",
       "secret [REDACTED], token [REDACTED]."},
      {"twice in a row", std::string(kSecret) + kSecret, "[REDACTED][REDACTED]"},
      {"escaped JSON", R"({"error":"bad \u0073\u0033cr3t-value","m":["eyJhbGciOiJSUzI1NiJ9.payload\/sig"]})",
       R"({"error":"bad [REDACTED]","m":["[REDACTED]"]})"},
      {"a member name", std::string(R"({")") + kSecret + R"(":1.50})", R"({"[REDACTED]":1.50})"},
      // A JSON body without a credential keeps its own spelling.
      {"nothing to cut", R"({ "a" : "\u0041", "n": 1.0 })", R"({ "a" : "\u0041", "n": 1.0 })"},
      {"not JSON", std::string("<html>") + kToken + "</html>", "<html>[REDACTED]</html>"},
  };
  for (const auto& c : cases) EXPECT_EQ(r.Body(c.body), c.want) << c.name;
  EXPECT_EQ(r.Text("bad " + std::string(kSecret)), "bad [REDACTED]");
  EXPECT_EQ(Redactor().Body(kSecret), kSecret);  // nothing learnt, nothing cut
}

TEST(Redactor, ALongerSecretIsCutWholeEvenWhenAShorterOneIsInsideIt) {
  Redactor r;
  r.Add("abc");
  r.Add("xxabcxx");
  EXPECT_EQ(r.Text("xxabcxx abc"), "[REDACTED] [REDACTED]");
}

TEST(Redactor, NoPieceSurvivesOverlapsOrPlantedControlCharacters) {
  Redactor r;
  r.Add("eyJtoken-dev");
  r.Add("dev-secret");
  r.Add("a<b&c");
  const std::pair<std::string, std::string> cases[] = {
      {"echo: eyJtoken-dev-secret", "echo: [REDACTED]"},
      {"dev\x07-secret", "[REDACTED]"},
      {"dev-sec\x7fret!", "[REDACTED]!"},
      {"dev-\xc2\x85secret", "[REDACTED]"},  // U+0085, dropped by the renderers
      // The ends of the dropped C1 range, and the first character after it,
      // which is shown and so keeps the two halves apart.
      {"dev-\xc2\x80secret", "[REDACTED]"},
      {"dev-\xc2\x9fsecret", "[REDACTED]"},
      {"dev-\xc2\xa0secret", "dev-\xc2\xa0secret"},
      {"dev-secret\x01 and dev-secre", "[REDACTED]\x01 and dev-secre"},
      {"dev-\u00e9secret", "dev-\u00e9secret"},  // a printable character keeps them apart
      {"quoted back: a\\u003cb\\u0026c", "quoted back: [REDACTED]"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(r.Text(in), want) << in;
}

// A secret pasted with a blank, or read from a file with CRLF line ends, is
// given back by a service without them.
TEST(Redactor, ASecretIsAlsoCutWithoutItsSurroundingWhiteSpace) {
  struct C {
    const char* secret;
    std::string said;
    std::string want;
  };
  const C cases[] = {
      {"s3cret\r", "echo s3cret", "echo [REDACTED]"},
      {"s3cret\r", "echo s3cret\r!", "echo [REDACTED]!"},  // and as it was set
      {"s3cret ", "echo s3cret.", "echo [REDACTED]."},
      {" \ts3cret\r\n", "s3cret, s3cret", "[REDACTED], [REDACTED]"},
      {"s3cret\u00a0", "echo s3cret", "echo [REDACTED]"},  // white space beyond ASCII
      {"a<b\r", "quoted back: a\\u003cb", "quoted back: [REDACTED]"},
      // Only white space: the empty text is never learnt.
      {" \r\n", "nothing to cut", "nothing to cut"},
  };
  for (const auto& c : cases) {
    Redactor r;
    r.Add(c.secret);
    EXPECT_EQ(r.Text(c.said), c.want) << ::testing::PrintToString(std::string(c.secret));
  }
}

class Redacting : public ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    tokens->token = kToken;
    fake.AcceptTokens({kToken});
  }
};

TEST_F(Redacting, TheServicesWordsLoseTheTokenBeforeAnyoneReadsThem) {
  fake.Push("validate", Answer::JSON(R"({"hashVersion":1,"baseVersion":"rev-1","findings":[)"
                                     R"({"code":"F1","severity":"error",)"
                                     R"("message":"sent \u0065yJhbGciOiJSUzI1NiJ9.payload\/sig",)"
                                     R"("boundaryName":"eyJhbGciOiJSUzI1NiJ9.payload/sig"}]})"));
  auto v = client->Validate(ctx, domain::BatchApply{}, "rev-1");
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  ASSERT_EQ(v->Findings.size(), 1u);
  EXPECT_EQ(v->Findings[0].Message, "sent [REDACTED]");
  EXPECT_EQ(v->Findings[0].BoundaryName, "[REDACTED]");

  // A value the checks quote is quoted cut.
  fake.Push("validate", Answer::JSON(R"({"hashVersion":1,"baseVersion":"rev-1","findings":[)"
                                     R"({"code":"\u0065yJhbGciOiJSUzI1NiJ9.payload\/sig","severity":"critical"}]})"));
  v = client->Validate(ctx, domain::BatchApply{}, "rev-1");
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().Text(),
            "bff: malformed server response: finding \"[REDACTED]\" has unknown severity \"critical\"");

  // Raw members are read from the cut text too.
  fake.Push("schema", Answer::JSON(R"({"jsonSchema":{"note":"\u0065yJhbGciOiJSUzI1NiJ9.payload\/sig","n":1.0}})"));
  auto s = client->Schema(ctx, "json");
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(s->JSON, R"({"note":"[REDACTED]","n":1.0})");
}

// A boundary b1 whose description says what the test needs.
entities::Boundary boundaryB1(const std::string& description) {
  entities::Boundary b;
  b.ID = "b1";
  b.Name = "Boundary b1";
  b.Enabled = true;
  b.Severity = "high";
  b.Enforcement = "block";
  b.Description = description;
  b.Rules = {entities::Rule{"forbid x when y"}};
  return b;
}

TEST_F(Redacting, ResourcesAreTakenAsSent) {
  entities::Boundary b = boundaryB1(std::string("mentions ") + kToken);
  std::string content = *b.MarshalJSON();
  std::string hash = *entities::Hash(b);
  fake.Push("export", Answer::JSON(R"({"hashVersion":1,"boundaries":[)" + content +
                                   R"(],"manifest":[{"category":"boundaries","key":"b1","hash":")" + hash + R"("}]})"));
  auto set = client->BatchGet(ctx);
  ASSERT_TRUE(set.has_value()) << set.error().Text();
  EXPECT_EQ(set->Boundaries.at("b1").Description, b.Description);
}

TEST_F(Redacting, TheTokenSourceTeachesTheClientTheSecret) {
  auto shared = std::make_shared<Redactor>();
  ClientCredentialsConfig tc;
  tc.TokenURL = "https://signin.invalid/oauth/token";  // never asked: the client has its own tokens
  tc.ClientID = "client-1";
  tc.ClientSecret = kSecret;
  tc.Organization = "org-1";
  tc.Redactor = shared;
  ASSERT_TRUE(NewClientCredentialsTokenSource(tc).has_value());

  Config cfg;
  cfg.BaseURL = fake.BaseURL();
  cfg.Timeout = std::chrono::seconds(300);
  cfg.TokenSource = tokens;
  cfg.UserAgent = "ostrelctl/1.2.3";
  cfg.Redactor = shared;
  auto c = NewClient(cfg);
  ASSERT_TRUE(c.has_value());
  fake.Push("diff", Answer::Error(400, "BAD", std::string("you sent ") + kSecret + " with " + kToken));
  auto d = (*c)->DiffManifest(ctx, domain::Manifest{});
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Text(), "bff: bad request: POST " + url("/boundaryConfiguration:diff") +
                                  ": BAD: you sent [REDACTED] with [REDACTED]");
}

// A client whose redactor knows a secret, as the token source teaches it.
class RedactingSecret : public Redacting {
 protected:
  std::shared_ptr<Client> withSecret(const std::string& secret) {
    Config cfg;
    cfg.BaseURL = fake.BaseURL();
    cfg.Timeout = std::chrono::seconds(300);
    cfg.TokenSource = tokens;
    cfg.UserAgent = "ostrelctl/1.2.3";
    cfg.Redactor = std::make_shared<Redactor>();
    cfg.Redactor->Add(secret);
    auto c = NewClient(cfg);
    EXPECT_TRUE(c.has_value());
    return *c;
  }
  static std::string boundaryJSON(const std::string& description) { return *boundaryB1(description).MarshalJSON(); }
  static std::string hashOf(const std::string& raw) {
    return *entities::Hash(*entities::ParseJSON<entities::Boundary>(raw, false));
  }
};

// Every error built from an answer quotes the answer's words cut, like any
// other text of the service's; the error values it wraps stay.
TEST_F(RedactingSecret, ErrorsQuoteTheAnswersWordsCut) {
  auto c = withSecret(kSecret);
  const std::string s = kSecret;
  const std::string hash64(64, 'a');

  fake.Push("diff", Answer::JSON(R"({"hashVersion":1,"baseVersion":"rev-1","added":[{"category":")" + s +
                                 R"(","key":"k"}],"changed":[],"removed":[]})"));
  auto d = c->DiffManifest(ctx, domain::Manifest{});
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Text(), "bff: unknown category \"[REDACTED]\"");

  fake.Push("diff", Answer::JSON(R"({"hashVersion":1,"baseVersion":"rev-1","added":[],"removed":[],"changed":[)"
                                 R"({"category":"boundaries","key":")" + s + R"(","serverHash":")" + hash64 +
                                 R"(","serverContent":)" + boundaryJSON("x") + "}]}"));
  d = c->DiffManifest(ctx, domain::Manifest{});
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Text(),
            "bff: malformed server response: boundaries content for \"[REDACTED]\" is keyed \"b1\"");

  fake.Push("export", Answer::JSON(R"({"hashVersion":1,"manifest":[{"category":")" + s + R"(","key":"k-)" + s +
                                   R"(","hash":")" + hash64 + R"("}]})"));
  auto e = c->BatchGet(ctx);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Text(), "bff: malformed server response: manifest entry [REDACTED]/k-[REDACTED] has no content");
  EXPECT_TRUE(errors::Is(e.error(), ErrMalformedResponse));

  // The token the client sends, as a variable's kind: the resource is
  // refused, and the refusal keeps its value.
  fake.Push("export", Answer::JSON(std::string(R"({"hashVersion":1,"variables":[{"name":"v","kind":")") + kToken +
                                   R"(","data":{"type":"string","value":"x"}}],"manifest":[]})"));
  e = c->BatchGet(ctx);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Text(), "variables \"v\" cannot be written as a resource file: unsupported variable kind "
                              "\"[REDACTED]\" (want \"list\" or \"param\")");
  EXPECT_TRUE(errors::Is(e.error(), entities::ErrInvalidContent));

  fake.Push("validate", Answer::JSON(R"({"hashVersion":1,"baseVersion":")" + s + R"(-2","findings":[]})"));
  auto v = c->Validate(ctx, domain::BatchApply{}, "rev-1");
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().Text(),
            "bff: malformed server response: validation echoed base version \"[REDACTED]-2\", sent \"rev-1\"");

  fake.Push("verify", Answer::JSON(R"({"verificationId":"run-1","state":")" + s +
                                   R"(","hashVersion":1,"baseVersion":"rev-1","findings":[]})"));
  auto run = c->Verify(ctx, domain::BatchApply{}, "rev-1", "");
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().Text(), "bff: malformed server response: verification has unknown state \"[REDACTED]\"");
}

// The resources of a diff answer are the account's content: taken as sent,
// so that their hashes agree.
TEST_F(RedactingSecret, TheDiffsServerContentIsTakenAsSent) {
  auto c = withSecret(kSecret);
  const std::string raw = boundaryJSON(std::string("mentions ") + kSecret + " and " + kToken);
  fake.Push("diff", Answer::JSON(R"({"hashVersion":1,"baseVersion":"rev-1","added":[],"removed":[],"changed":[)"
                                 R"({"category":"boundaries","key":"b1","serverHash":")" + hashOf(raw) +
                                 R"(","serverContent":)" + raw + "}]}"));
  auto d = c->DiffManifest(ctx, domain::Manifest{});
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  EXPECT_EQ(d->Remote.Boundaries.at("b1").Description, std::string("mentions ") + kSecret + " and " + kToken);
}

// A secret that happens to be a short word occurs in valid answers: in the
// base version echoed, in member names such as hashVersion, in the hash
// texts. The answers are read and checked as sent; only what is shown is cut.
TEST_F(RedactingSecret, AShortWordSecretLeavesValidAnswersValid) {
  const std::string raw = boundaryJSON("a rev 1 e");
  for (const std::string secret : {"rev", "a", "1", "e"}) {
    auto c = withSecret(secret);
    fake.Push("validate", Answer::JSON(R"({"hashVersion":1,"baseVersion":"rev-1","findings":[)"
                                       R"({"code":"F1","severity":"error","message":"a rev 1 e"},)"
                                       R"({"code":"F2","severity":"notice","message":"ok"}]})"));
    auto v = c->Validate(ctx, domain::BatchApply{}, "rev-1");
    ASSERT_TRUE(v.has_value()) << secret << ": " << v.error().Text();
    EXPECT_EQ(v->BaseVersion, "rev-1") << secret;
    ASSERT_EQ(v->Findings.size(), 2u) << secret;
    EXPECT_EQ(v->Findings[0].Severity, "error") << secret;
    EXPECT_EQ(v->Findings[1].Severity, "notice") << secret;
    EXPECT_EQ(v->Findings[0].Message.find(secret), std::string::npos) << secret << ": " << v->Findings[0].Message;
    EXPECT_NE(v->Findings[0].Message.find("[REDACTED]"), std::string::npos) << secret;

    fake.Push("diff", Answer::JSON(R"({"hashVersion":1,"baseVersion":"rev-1","added":[],"removed":[],"changed":[)"
                                   R"({"category":"boundaries","key":"b1","serverHash":")" + hashOf(raw) +
                                   R"(","serverContent":)" + raw + "}]}"));
    auto d = c->DiffManifest(ctx, domain::Manifest{});
    ASSERT_TRUE(d.has_value()) << secret << ": " << d.error().Text();
    EXPECT_EQ(d->BaseVersion, "rev-1") << secret;
    EXPECT_EQ(d->Remote.Boundaries.at("b1").Description, "a rev 1 e") << secret;

    fake.Push("export", Answer::JSON(R"({"hashVersion":1,"boundaries":[)" + raw +
                                     R"(],"manifest":[{"category":"boundaries","key":"b1","hash":")" + hashOf(raw) +
                                     R"("}]})"));
    auto set = c->BatchGet(ctx);
    ASSERT_TRUE(set.has_value()) << secret << ": " << set.error().Text();
    EXPECT_EQ(set->Boundaries.at("b1").Description, "a rev 1 e") << secret;
  }
}

}  // namespace
}  // namespace ostrel::bff
