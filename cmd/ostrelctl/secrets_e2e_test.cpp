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
#include "testing/run.h"
#include "testing/support.h"

namespace ostrel::main {
namespace {

using ostrel::testing::DevService;
using ostrel::testing::FakeSignin;
using ostrel::testing::RunResult;

// A token shaped like a signed JWT; its "/" has an escaped spelling of its own.
constexpr const char* kToken = "eyJhbGciOiJSUzI1NiJ9.cGF5bG9hZA/c2ln";
constexpr const char* kSecret = ostrel::testing::kDevClientSecret;
// Where the service said the two credentials.
constexpr const char* kCut = "[REDACTED] and [REDACTED]";

const DevService::Spelling kSpellings[] = {DevService::Spelling::Plain, DevService::Spelling::Escaped};

const char* name(DevService::Spelling s) { return s == DevService::Spelling::Plain ? "plain" : "escaped"; }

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
  dir_.Write("tests/fixtures/shell.json",
             R"({"resource":{"attributes":{"toolName":"run_shell"}},"action":{"id":"execute_tool"},)"
             R"("context":{"output":{"toolName":"run_shell"}}})");
  dir_.Write("tests/shell.yaml",
             "name: Shell\n"
             "cases:\n"
             "- name: shell is allowed while its boundary is off\n"
             "  step: fixtures/shell.json\n"
             "  expect: {allow: true}\n");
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

}  // namespace
}  // namespace ostrel::main
