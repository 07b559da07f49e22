// The built binary, run as a user would: no settings of the developer's
// shell, an empty working directory.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/app/app.h"
#include "testing/run.h"
#include "testing/support.h"

#ifndef OSTRELCTL_BINARY
#error "OSTRELCTL_BINARY must name the built ostrelctl"
#endif

namespace ostrel::main {
namespace {

using ostrel::testing::RunOptions;
using ostrel::testing::RunResult;
using ostrel::testing::TempDir;

// Reads a golden file from the OSTRELCTL_TESTDATA directory byte for byte; a missing file yields
// an empty string, so the comparison fails and shows the whole output.
std::string golden(const std::string& name) {
  std::ifstream f(std::string(OSTRELCTL_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class Binary : public ::testing::Test {
 protected:
  // Only an empty dir is replaced by the fixture's temporary directory; the environment in opts is
  // passed through unchanged.
  RunResult Run(const std::vector<std::string>& args, RunOptions opts = {}) {
    if (opts.dir.empty()) opts.dir = dir_.path();
    return ostrel::testing::Run(OSTRELCTL_BINARY, args, opts);
  }
  TempDir dir_;
};

// Quotes a message for the JSON error document (the messages below need only
// their double quotes escaped).
std::string jsonText(const std::string& s) {
  // Escapes only double quotes and backslashes, for example a"b becomes "a\"b" with its
  // surrounding quotes.
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

TEST_F(Binary, Version) {
  const std::string v(app::buildVersion);
  RunResult r = Run({"version"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, v + "\n");
  EXPECT_EQ(r.err, "");

  r = Run({"version", "--output", "json"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "{\n  \"version\": " + jsonText(v) + "\n}\n");
  EXPECT_EQ(r.err, "");

  // OSTREL_OUTPUT=json alone switches --version to the same JSON document that --output json
  // gives.
  r = Run({"--version"}, {.env = {{"OSTREL_OUTPUT", "json"}}});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "{\n  \"version\": " + jsonText(v) + "\n}\n");
}

TEST_F(Binary, HelpOutputMatchesTheGoldenFiles) {
  struct Case {
    std::vector<std::string> args;
    const char* file;
  };
  // Help for unknown words falls back to the nearest known command: "help no such command" shows
  // the root help, and "help boundaries nothing" shows the boundaries help, each with exit 0.
  const Case cases[] = {
      {{}, "root.golden"},
      {{"--help"}, "root.golden"},
      {{"help", "no", "such", "command"}, "root.golden"},
      {{"boundaries"}, "boundaries.golden"},
      {{"help", "boundaries", "nothing"}, "boundaries.golden"},
      {{"boundaries", "pull", "--help"}, "boundaries-pull.golden"},
      {{"help", "boundaries", "health"}, "boundaries-health.golden"},
  };
  for (const auto& c : cases) {
    RunResult r = Run(c.args);
    EXPECT_EQ(r.exitCode, 0) << c.file;
    EXPECT_EQ(r.out, golden(c.file)) << c.file;
    EXPECT_EQ(r.err, "") << c.file;
  }
}

// Each of these must exit 0 with no stderr, even though the environment holds nothing the tool
// could use to reach the service.
TEST_F(Binary, NeedsNoSettingsForVersionUpdateHelpAndTheRoot) {
  // No credentials, region, account or settings file; OSTREL_* are removed.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"version"}, {"update", "--help"}, {}, {"help", "update"}}) {
    RunResult r = Run(args);
    EXPECT_EQ(r.exitCode, 0) << (args.empty() ? "<root>" : args.front());
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(r.out.empty());
  }
}

TEST_F(Binary, UsageAndSettingsFailuresExitTwo) {
  // A complete set of settings, so each case fails only on the one thing it changes.
  const std::vector<std::pair<std::string, std::optional<std::string>>> creds = {
      {"OSTREL_ENV", "eu"}, {"OSTREL_ACCOUNT", "org_1"}, {"OSTREL_CLIENT_ID", "id"}, {"OSTREL_CLIENT_SECRET", "s"}};
  // Appends the changes after the full set; a nullopt value leaves that variable unset, as the
  // missing-credentials cases show.
  auto with = [&](std::vector<std::pair<std::string, std::optional<std::string>>> changes) {
    auto env = creds;
    env.insert(env.end(), changes.begin(), changes.end());
    return env;
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::string message;
    bool jsonOnly = false;  // the failure exists only in JSON mode
  };
  const Case cases[] = {
      {"unknown flag", {"boundaries", "diff", "--bogus"}, creds, "usage error: unknown flag: --bogus"},
      {"unknown command", {"bogus"}, {}, "usage error: unknown command \"bogus\" for \"ostrelctl\""},
      {"unknown subcommand", {"boundaries", "bogus"}, {}, "usage error: unknown command \"bogus\" for \"ostrelctl boundaries\""},
      {"flag without its value", {"boundaries", "diff", "--env"}, creds, "usage error: flag needs an argument: --env"},
      {"bad duration", {"boundaries", "health", "--wait", "soon"}, creds,
       "usage error: invalid argument \"soon\" for \"--wait\" flag: time: invalid duration \"soon\""},
      {"unknown region", {"boundaries", "diff"}, with({{"OSTREL_ENV", "mars"}}),
       "could not load configuration: unknown environment \"mars\" (want one of eu, us)"},
      {"locked internal region", {"boundaries", "validate"}, with({{"OSTREL_ENV", "stage"}}),
       "could not load configuration: unknown environment \"stage\" (want one of eu, us)"},
      {"missing credentials", {"boundaries", "pull"}, with({{"OSTREL_CLIENT_SECRET", std::nullopt}}),
       "could not load configuration: OSTREL_CLIENT_ID and OSTREL_CLIENT_SECRET must both be set (the account API key "
       "is how ostrelctl authenticates)"},
      {"missing account", {"boundaries", "schema"}, with({{"OSTREL_ACCOUNT", std::nullopt}}),
       "could not load configuration: OSTREL_ACCOUNT (or --account) is required; the account API key is scoped to one "
       "account"},
      {"pull cannot prompt in JSON mode", {"boundaries", "pull"}, creds,
       "usage error: --output json cannot prompt; pass --force", true},
  };
  // The pull case fails only in JSON mode, so its text run is skipped; every other case must give
  // exit 2 and the bare message after the "ostrelctl: " prefix.
  for (const auto& c : cases) {
    if (!c.jsonOnly) {
      RunResult text = Run(c.args, {.env = c.env});
      EXPECT_EQ(text.exitCode, 2) << c.name;
      EXPECT_EQ(text.err, "ostrelctl: " + c.message + "\n") << c.name;
      EXPECT_EQ(text.out, "") << c.name;
    }
    // JSON mode: one document on standard error, nothing on standard output.
    std::vector<std::string> args{"--output", "json"};
    // --output json goes before the command words, so it is taken as a root flag for every case.
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult json = Run(args, {.env = c.env});
    EXPECT_EQ(json.exitCode, 2) << c.name;
    // The JSON error document carries exactly two keys, error and exitCode, in that order, with no
    // text form on standard error.
    EXPECT_EQ(json.err, "{\n  \"error\": " + jsonText(c.message) + ",\n  \"exitCode\": 2\n}\n") << c.name;
    EXPECT_EQ(json.out, "") << c.name;
  }
}

// An invalid output mode is always reported as text, whether or not OSTREL_OUTPUT asks for JSON,
// because no valid mode has been chosen.
TEST_F(Binary, BadOutputFormatIsReportedAsText) {
  for (const auto& env : std::vector<std::vector<std::pair<std::string, std::optional<std::string>>>>{
           {}, {{"OSTREL_OUTPUT", "json"}}}) {
    RunResult r = Run({"version", "--output", "yaml"}, {.env = env});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "ostrelctl: could not load configuration: invalid output \"yaml\" (want text or json)\n");
    EXPECT_EQ(r.out, "");
  }
  // The value is matched case-sensitively, so "JSON" is refused like "yaml".
  RunResult r = Run({"update"}, {.env = {{"OSTREL_OUTPUT", "JSON"}}});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "ostrelctl: could not load configuration: invalid output \"JSON\" (want text or json)\n");
}

// The check is a prefix match (rfind at position 0), because the parser's own message follows it.
TEST_F(Binary, SettingsFileIsReadFromTheWorkingDirectory) {
  dir_.Write("ostrelctl.yaml", "env: eu\noutput: json\n");
  RunResult r = Run({"boundaries", "diff"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err.rfind("ostrelctl: could not load configuration: parse config file ostrelctl.yaml: ", 0), 0u) << r.err;
}

// At debug level the JSON error gains a detail key with the full error chain, here the message
// prefixed with "config: ", and the keys come in alphabetical order.
TEST_F(Binary, DebugLevelAddsTheDetail) {
  RunResult r = Run({"boundaries", "diff", "--log-level", "debug", "--output", "json"});
  EXPECT_EQ(r.exitCode, 2);
  const std::string msg =
      "could not load configuration: no environment selected (one of eu, us); set OSTREL_ENV or pass --env";
  EXPECT_EQ(r.err, "{\n  \"detail\": " + jsonText("config: " + msg) + ",\n  \"error\": " + jsonText(msg) +
                       ",\n  \"exitCode\": 2\n}\n");
}

}  // namespace
}  // namespace ostrel::main
