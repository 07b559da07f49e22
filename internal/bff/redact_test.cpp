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

TEST_F(Redacting, ResourcesAreTakenAsSent) {
  entities::Boundary b;
  b.ID = "b1";
  b.Name = "Boundary b1";
  b.Enabled = true;
  b.Severity = "high";
  b.Enforcement = "block";
  b.Description = std::string("mentions ") + kToken;
  b.Rules = {entities::Rule{"forbid x when y"}};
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

}  // namespace
}  // namespace ostrel::bff
