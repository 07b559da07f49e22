// The client secret and the bearer token, end to end: a development service
// that echoes both in its own words, plainly or in escaped JSON spellings,
// never gets either printed on standard output or standard error, logs
// included; what it said around them still is.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/ostrelctl/dev_fixture.h"
#include "testing/dev_service.h"
#include "testing/fake_signin.h"
#include "testing/raw_server.h"
#include "testing/run.h"
#include "testing/support.h"

namespace ostrel::main {
namespace {

using ostrel::testing::DevService;
using ostrel::testing::FakeSignin;
using ostrel::testing::RawServer;
using ostrel::testing::RunResult;

// A token shaped like a signed JWT; its "/" has an escaped spelling of its own.
constexpr const char* kToken = "eyJhbGciOiJSUzI1NiJ9.cGF5bG9hZA/c2ln";
constexpr const char* kSecret = ostrel::testing::kDevClientSecret;
// Where the service said the two credentials.
constexpr const char* kCut = "[REDACTED] and [REDACTED]";

const DevService::Spelling kSpellings[] = {DevService::Spelling::Plain, DevService::Spelling::Escaped};

const char* name(DevService::Spelling s) { return s == DevService::Spelling::Plain ? "plain" : "escaped"; }

// A suite of one case: a shell tool call, expected allowed or denied.
void WriteShellSuite(const ostrel::testing::TempDir& dir, const std::string& caseName, bool allow) {
  dir.Write("tests/fixtures/shell.json",
            R"({"resource":{"attributes":{"toolName":"run_shell"}},"action":{"id":"execute_tool"},)"
            R"("context":{"output":{"toolName":"run_shell"}}})");
  dir.Write("tests/shell.yaml", "name: Shell\n"
                                "cases:\n"
                                "- name: " + caseName + "\n"
                                "  step: fixtures/shell.json\n"
                                "  expect: {allow: " + (allow ? "true" : "false") + "}\n");
}

class Secrets : public DevServiceTest {
 protected:
  Secrets() : DevServiceTest(ostrel::testing::SampleAccount()) { Pull(); }

  // The next run signs in with kToken, and the service echoes it and the secret.
  void Echo(DevService::Spelling s) {
    svc_.Signin().Push(FakeSignin::Grant(kToken, 86400));
    svc_.EchoCredentials(s);
  }
  // The development service refuses the rules of this boundary.
  void Reject(const std::string& id) {
    std::string file = "boundaries/" + id + ".yaml";
    std::string s = dir_.Read(file);
    s.replace(s.find("resource);"), 10, "resource); // REJECT");
    dir_.Write(file, s, 0600);
  }
  static void ExpectNoCredentials(const RunResult& r, DevService::Spelling s) {
    for (const std::string& stream : {r.out, r.err}) {
      EXPECT_EQ(stream.find(kSecret), std::string::npos) << name(s) << "\n" << stream;
      EXPECT_EQ(stream.find(kToken), std::string::npos) << name(s) << "\n" << stream;
      EXPECT_EQ(stream.find("c2ln"), std::string::npos) << name(s) << "\n" << stream;
    }
  }
};

TEST_F(Secrets, ValidationFindings) {
  Reject("no-shell");
  for (auto s : kSpellings) {
    Echo(s);
    RunResult r = Run({"boundaries", "validate"});
    EXPECT_EQ(r.exitCode, 5) << r.err;
    EXPECT_EQ(r.out, std::string("validation findings (1 \u2014 1 error):\n"
                                 "  - [error] RULE_REJECTED: rule refused by the development service ") +
                         kCut + " (no-shell)\n")
        << name(s);
    ExpectNoCredentials(r, s);

    Echo(s);
    r = Run({"boundaries", "validate", "--output", "json"});
    EXPECT_EQ(r.exitCode, 5) << r.err;
    EXPECT_NE(r.out.find(std::string("\"message\": \"rule refused by the development service ") + kCut + "\""),
              std::string::npos)
        << name(s) << "\n" << r.out;
    ExpectNoCredentials(r, s);
  }
}

// A control character planted inside the secret is dropped by the text
// renderer; the secret must not come back whole once it is.
TEST_F(Secrets, AControlCharacterInsideTheSecretDoesNotCarryItThrough) {
  Reject("no-shell");
  for (const std::string planted : {"dev\x07-secret", "dev-sec\x7fret", "dev-\xc2\x85secret"}) {
    svc_.Account().SetEcho(planted);
    RunResult r = Run({"boundaries", "validate"});
    EXPECT_EQ(r.exitCode, 5) << r.err;
    EXPECT_EQ(r.out, "validation findings (1 \u2014 1 error):\n"
                     "  - [error] RULE_REJECTED: rule refused by the development service [REDACTED] (no-shell)\n");
    EXPECT_EQ(r.out.find(kSecret), std::string::npos) << r.out;

    r = Run({"boundaries", "validate", "--output", "json"});
    EXPECT_EQ(r.exitCode, 5) << r.err;
    EXPECT_NE(r.out.find("\"message\": \"rule refused by the development service [REDACTED]\""), std::string::npos)
        << r.out;
  }
}

TEST_F(Secrets, VerificationFindingsAndTheLog) {
  svc_.Account().SetRunReads(1);
  Reject("no-shell");
  for (auto s : kSpellings) {
    Echo(s);
    RunResult r = Run({"boundaries", "health", "--log-level", "debug"});
    EXPECT_EQ(r.exitCode, 5) << r.err;
    EXPECT_NE(r.out.find(std::string("verification findings (2 \u2014 1 error, 1 notice):\n"
                                     "  - [error] RULE_REJECTED: rule refused by the development service ") +
                         kCut + " (no-shell)\n  - [notice] DISABLED_BOUNDARY: boundary is disabled " + kCut +
                         " (no-shell)\n"),
              std::string::npos)
        << name(s) << "\n" << r.out;
    ExpectNoCredentials(r, s);

    Echo(s);
    r = Run({"boundaries", "health", "--output", "json"});
    EXPECT_EQ(r.exitCode, 5) << r.err;
    EXPECT_NE(r.out.find(std::string("\"message\": \"boundary is disabled ") + kCut + "\""), std::string::npos)
        << name(s) << "\n" << r.out;
    ExpectNoCredentials(r, s);
  }
}

TEST_F(Secrets, TestEvaluationTexts) {
  WriteShellSuite(dir_, "shell is allowed while its boundary is off", true);
  for (auto s : kSpellings) {
    Echo(s);
    RunResult r = Run({"boundaries", "test"});
    EXPECT_EQ(r.exitCode, 8) << r.err;
    EXPECT_EQ(r.out, std::string("tests/shell.yaml\n"
                                 "  FAIL  shell is allowed while its boundary is off\n"
                                 "          authorization error: evaluated ") +
                         kCut +
                         "\n"
                         "\n0 passed, 1 failed, 1 case in 1 suite (1 request).\n")
        << name(s);
    ExpectNoCredentials(r, s);

    Echo(s);
    r = Run({"boundaries", "test", "--output", "json"});
    EXPECT_EQ(r.exitCode, 8) << r.err;
    EXPECT_NE(r.out.find(std::string("\"authorization error: evaluated ") + kCut + "\""), std::string::npos)
        << name(s) << "\n" << r.out;
    ExpectNoCredentials(r, s);
  }
}

TEST_F(Secrets, TheServicesRejection) {
  Reject("no-shell");
  for (auto s : kSpellings) {
    Echo(s);
    RunResult r = Run({"boundaries", "push", "--yes"});
    EXPECT_EQ(r.exitCode, 5) << r.err;
    EXPECT_EQ(r.err, std::string("Validation failed (1):\n  the change set was refused ") + kCut +
                         "\n  - boundaries/no-shell: rule refused by the development service " + kCut + "\n")
        << name(s);
    ExpectNoCredentials(r, s);

    Echo(s);
    r = Run({"boundaries", "push", "--yes", "--output", "json"});
    EXPECT_EQ(r.exitCode, 5) << r.err;
    for (std::string want : {std::string("\"error\": \"the change set was refused ") + kCut + "\"",
                             std::string("\"message\": \"the change set was refused ") + kCut + "\"",
                             std::string("\"message\": \"rule refused by the development service ") + kCut + "\""}) {
      EXPECT_NE(r.err.find(want), std::string::npos) << name(s) << ": " << want << "\n" << r.err;
    }
    ExpectNoCredentials(r, s);
  }
}

TEST_F(Secrets, ErrorAnswersInTheDetailLineAndDocument) {
  const std::string detail = "compare local files with the account: bff: bad request: POST " + svc_.BaseURL() +
                             "/boundaryConfiguration:diff: UNAVAILABLE: simulated failure " + kCut;
  for (auto s : kSpellings) {
    Echo(s);
    svc_.Account().FailNext("/boundaryConfiguration:diff", 1, 400);
    RunResult r = Run({"boundaries", "diff", "--log-level", "debug"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("ostrelctl: Ostrel rejected this request; try updating with `ostrelctl update`\n"
                         "detail: " + detail + "\n"),
              std::string::npos)
        << name(s) << "\n" << r.err;
    ExpectNoCredentials(r, s);

    Echo(s);
    svc_.Account().FailNext("/boundaryConfiguration:diff", 1, 400);
    r = Run({"boundaries", "diff", "--log-level", "debug", "--output", "json"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("\"detail\": \"" + detail + "\""), std::string::npos) << name(s) << "\n" << r.err;
    ExpectNoCredentials(r, s);
  }
}

TEST_F(Secrets, TheSignInServicesRefusal) {
  for (auto s : kSpellings) {
    const std::string secret = s == DevService::Spelling::Plain ? "dev-secret" : R"(\u0064ev-\u0073ecret)";
    svc_.Signin().Push(ostrel::testing::Answer::Raw(
        401, R"({"error":"access_denied","error_description":"unknown secret )" + secret + R"("})",
        "application/json"));
    RunResult r = Run({"boundaries", "diff", "--log-level", "debug"});
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_NE(r.err.find("unknown secret [REDACTED]"), std::string::npos) << name(s) << "\n" << r.err;
    ExpectNoCredentials(r, s);
  }
}

// A secret set with a blank or a carriage return around it (a paste, a value
// read from a file with CRLF line ends) is given back by a service without
// it, and is cut in that spelling too.
TEST_F(Secrets, ASecretIsCutAlsoWithoutItsSurroundingWhiteSpace) {
  Reject("no-shell");
  svc_.Account().SetEcho("echo s3cret");
  for (const std::string secret : {"s3cret\r", "s3cret ", " s3cret\t", "s3cret\r\n"}) {
    svc_.SetClientSecret(secret);
    RunResult r = Run({"boundaries", "validate"});
    EXPECT_EQ(r.exitCode, 5) << r.err;
    EXPECT_EQ(r.out, "validation findings (1 \u2014 1 error):\n"
                     "  - [error] RULE_REJECTED: rule refused by the development service echo [REDACTED] (no-shell)\n")
        << ::testing::PrintToString(secret);

    r = Run({"boundaries", "validate", "--output", "json"});
    EXPECT_EQ(r.exitCode, 5) << r.err;
    EXPECT_NE(r.out.find("\"message\": \"rule refused by the development service echo [REDACTED]\""), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("s3cret"), std::string::npos) << r.out;
  }
}

// An export resource that no file can hold is refused with its own words,
// cut like any other text of the service's; the refusal is not softened.
TEST_F(Secrets, AVariableKindThatIsTheTokenIsCutInTheRefusal) {
  svc_.Account().AddExportItem("variables", std::string(R"({"name":"raw","kind":")") + kToken +
                                                R"(","data":{"type":"string","value":"x"}})");
  svc_.Signin().Push(FakeSignin::Grant(kToken, 86400));
  RunResult r = Run({"boundaries", "pull", "--force"});
  EXPECT_EQ(r.exitCode, 5) << r.err;
  EXPECT_EQ(r.err,
            "ostrelctl: pull: fetch remote snapshot: variables \"raw\" cannot be written as a resource file: "
            "unsupported variable kind \"[REDACTED]\" (want \"list\" or \"param\")\n");
  ExpectNoCredentials(r, DevService::Spelling::Plain);
}

// Answers of another service, whose texts end up in an error rather than in
// a resource.
class SecretsInAnswers : public Secrets {
 protected:
  RunResult RunRaw(const std::vector<std::string>& args) const {
    auto opts = Options();
    opts.env.emplace_back("OSTREL_BASE_URL", raw_.URL() + "/v1-beta");
    return ostrel::testing::Run(OSTRELCTL_BINARY, args, opts);
  }
  RawServer raw_;
};

TEST_F(SecretsInAnswers, ADiffCategoryThatIsTheSecretIsCut) {
  raw_.SetDefault(RawServer::HTTP(200, std::string(R"({"hashVersion":1,"baseVersion":"rev-9","added":[)"
                                                   R"({"category":")") +
                                           kSecret + R"(","key":"x"}],"changed":[],"removed":[]})"));
  RunResult r = RunRaw({"boundaries", "diff"});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(r.err, "ostrelctl: compare local files with the account: bff: unknown category \"[REDACTED]\"\n");
  ExpectNoCredentials(r, DevService::Spelling::Plain);
}

TEST_F(SecretsInAnswers, AManifestEntryIsCutInTheDetailLineAndDocument) {
  raw_.SetDefault(RawServer::HTTP(
      200, std::string(R"({"hashVersion":1,"boundaries":[],"taints":[],"variables":[],"manifest":[{"category":")") +
               kSecret + R"(","key":")" + kSecret + R"(-key","hash":")" + std::string(64, 'a') + R"("}]})"));
  const std::string detail =
      "pull: fetch remote snapshot: bff: malformed server response: manifest entry [REDACTED]/[REDACTED]-key has no "
      "content";
  RunResult r = RunRaw({"boundaries", "pull", "--force", "--log-level", "debug"});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("ostrelctl: Ostrel returned a response this version cannot read; try updating with "
                       "`ostrelctl update`\ndetail: " +
                       detail + "\n"),
            std::string::npos)
      << r.err;
  ExpectNoCredentials(r, DevService::Spelling::Plain);

  r = RunRaw({"boundaries", "pull", "--force", "--log-level", "debug", "--output", "json"});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("\"detail\": \"" + detail + "\""), std::string::npos) << r.err;
  ExpectNoCredentials(r, DevService::Spelling::Plain);
}

// A secret that happens to be a short word is found in many valid answers:
// in the base version the account echoes, in member names. Cutting it must
// never change what the tool checks, so every command works as it would
// with any other secret.
class ShortSecrets : public DevServiceTest, public ::testing::WithParamInterface<const char*> {
 protected:
  ShortSecrets() : DevServiceTest(ostrel::testing::SampleAccount()) { svc_.SetClientSecret(GetParam()); }
};

TEST_P(ShortSecrets, LeaveValidAnswersValid) {
  RunResult r = Run({"boundaries", "pull", "--force"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The resources are written as sent: their hashes agree with the account's.
  r = Run({"boundaries", "diff"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "No changes. Local files match the account.\n");

  // A changed resource comes back with the account's content, checked by its hash.
  std::string s = dir_.Read("boundaries/no-shell.yaml");
  s.replace(s.find("enabled: false"), 14, "enabled: true");
  dir_.Write("boundaries/no-shell.yaml", s, 0600);
  r = Run({"boundaries", "diff"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("  ~ boundaries/no-shell\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("\nPlan: 0 to add, 1 to change, 0 to delete.\n")) << r.out;
  EXPECT_EQ(r.err, "");

  r = Run({"boundaries", "validate"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");

  svc_.Account().SetRunReads(1);
  r = Run({"boundaries", "health"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find(" succeeded"), std::string::npos) << r.err;

  WriteShellSuite(dir_, "shell is denied once its boundary is on", false);
  r = Run({"boundaries", "test"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("\n1 passed, 0 failed, 1 case in 1 suite (1 request).\n")) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Words, ShortSecrets, ::testing::Values("rev", "a", "1", "e"),
                         [](const ::testing::TestParamInfo<const char*>& p) { return std::to_string(p.index); });

}  // namespace
}  // namespace ostrel::main
