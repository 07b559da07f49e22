/*
 * Tests configuration resolution. Each ConfigTest case starts from cleared program variables and a
 * fresh temporary directory set as OSTREL_DIR. It sets only the variables and settings file it
 * needs, then checks the resolved Config or the whole error text. Expected errors are built as
 * kPrefix plus the specific part. LoadError also checks that every failure wraps ErrConfig. The
 * fixture-free cases call ParseLevel, isLoopbackHost, selectableEnvs and lookupEnv directly.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/text/text.h"
#include "testing/support.h"

namespace ostrel::config {
namespace {

using ostrel::testing::ScopedEnv;
using ostrel::testing::TempDir;

// Every test starts from an environment without the program's variables and
// with a fresh, empty working directory.
class ConfigTest : public ::testing::Test {
 protected:
  // Pointing OSTREL_DIR at the empty temporary directory keeps Load from picking up an
  // ostrelctl.yaml in the process's current directory. Tests that need a settings file write it
  // with dir_.Write.
  void SetUp() override {
    env_.ClearProgramVariables();
    Set("OSTREL_DIR", dir_.path());
  }
  // getEnv maps an unset variable to empty text, so Load treats std::nullopt and "" alike. The
  // Credentials test checks both.
  void Set(const char* name, std::optional<std::string> value) { env_.Set(name, std::move(value)); }
  // Region, account and credentials that make Load succeed.
  void SetValid() {
    Set("OSTREL_ENV", "eu");
    Set("OSTREL_ACCOUNT", "org_123");
    Set("OSTREL_CLIENT_ID", "id");
    Set("OSTREL_CLIENT_SECRET", "secret");
  }
  // Returning "<no error>" on success turns an unexpected success into a readable mismatch in
  // EXPECT_EQ. On failure, it first checks that the error wraps ErrConfig.
  std::string LoadError(const Flags& f = {}) {
    auto cfg = Load(f);
    if (cfg) return "<no error>";
    EXPECT_TRUE(errors::Is(cfg.error(), ErrConfig)) << cfg.error().Text();
    return cfg.error().Text();
  }

  TempDir dir_;
  ostrel::testing::ScopedEnvs env_;
};

// ErrConfig's text followed by the ": " that Load's "%w: " formats add.
constexpr const char* kPrefix = "config: could not load configuration: ";

// Root equals the temporary directory because SetUp set OSTREL_DIR. LogLevel keeps "DEBUG" in its
// given case, although ParseLevel accepts any case.
TEST_F(ConfigTest, ResolvesEverySettingOfARun) {
  SetValid();
  Set("OSTREL_LOG_LEVEL", "DEBUG");
  auto cfg = Load({});
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->Env, "eu");
  EXPECT_EQ(cfg->BaseURL, "https://api.eu.ostrel.example/v1-beta");
  EXPECT_EQ(cfg->Root, dir_.path());
  EXPECT_EQ(cfg->Output, OutputMode::Text);
  EXPECT_EQ(cfg->Account, "org_123");
  EXPECT_EQ(cfg->LogLevel, "DEBUG");
  EXPECT_EQ(cfg->Auth.Auth0Domain, "ostrel.eu.auth0.example");
  EXPECT_EQ(cfg->Auth.Auth0Audience, "https://app.eu.ostrel.example/api/v3");
  EXPECT_EQ(cfg->Auth.ClientID, "id");
  EXPECT_EQ(cfg->Auth.ClientSecret, "secret");
  EXPECT_EQ(cfg->Auth.Account, "org_123");
}

// OSTREL_INTERNAL unlocks stage and playground, so all four rows load. The flag's region overrides
// the OSTREL_ENV value that SetValid sets, and row order here does not matter.
TEST_F(ConfigTest, RegionTableRows) {
  SetValid();
  Set("OSTREL_INTERNAL", "1");
  struct Row {
    const char* name;
    const char* base;
    const char* domain;
    const char* audience;
  };
  const Row rows[] = {
      {"eu", "https://api.eu.ostrel.example/v1-beta", "ostrel.eu.auth0.example", "https://app.eu.ostrel.example/api/v3"},
      {"us", "https://api.us.ostrel.example/v1-beta", "ostrel.us.auth0.example", "https://app.us.ostrel.example/api/v3"},
      {"stage", "https://api.stage.ostrel.example/v1-beta", "ostrel-stage.eu.auth0.example",
       "https://app.stage.ostrel.example/api/v3"},
      {"playground", "https://api.playground.ostrel.example/v1-beta", "ostrel-dev.us.auth0.example",
       "https://app.playground.ostrel.example/api/v3"},
  };
  for (const auto& r : rows) {
    Flags f;
    f.Env = r.name;
    auto cfg = Load(f);
    ASSERT_TRUE(cfg) << r.name << ": " << cfg.error().Text();
    EXPECT_EQ(cfg->Env, r.name);
    EXPECT_EQ(cfg->BaseURL, r.base);
    EXPECT_EQ(cfg->Auth.Auth0Domain, r.domain);
    EXPECT_EQ(cfg->Auth.Auth0Audience, r.audience);
  }
}

// The variable and the flag both pass through trimming, lower-casing and the alias table, so Env
// holds the canonical name, never the alias.
TEST_F(ConfigTest, AliasIsTrimmedAndLowerCased) {
  SetValid();
  Set("OSTREL_ENV", "  PROD-EU ");
  auto cfg = Load({});
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->Env, "eu");
  Flags f;
  f.Env = "Prod-US";
  cfg = Load(f);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->Env, "us");
}

// While locked, stage fails with only the public list offered. The Internal flag or the variable
// each unlock it.
TEST_F(ConfigTest, InternalRegionsAreLockedUnlessUnlocked) {
  SetValid();
  Set("OSTREL_ENV", "stage");
  EXPECT_EQ(LoadError(), std::string(kPrefix) + "unknown environment \"stage\" (want one of eu, us)");

  Flags hidden;
  hidden.Internal = true;
  auto cfg = Load(hidden);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->Env, "stage");

  Set("OSTREL_INTERNAL", "0");  // any non-empty value unlocks
  cfg = Load({});
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->Env, "stage");

  // Once unlocked, the offered list in the message includes the internal names.
  Set("OSTREL_ENV", "nowhere");
  EXPECT_EQ(LoadError(),
            std::string(kPrefix) + "unknown environment \"nowhere\" (want one of eu, playground, stage, us)");
}

// The file names an internal region, but nothing unlocks it, because only the flag and the
// variable can.
TEST_F(ConfigTest, SettingsFileCannotUnlockInternalRegions) {
  SetValid();
  Set("OSTREL_ENV", std::nullopt);
  dir_.Write("ostrelctl.yaml", "env: playground\n");
  EXPECT_EQ(LoadError(), std::string(kPrefix) + "unknown environment \"playground\" (want one of eu, us)");
}

TEST_F(ConfigTest, RegionSelection) {
  SetValid();
  Set("OSTREL_ENV", std::nullopt);
  // With no flag, variable or file, the message lists the selectable names. The list grows when
  // unlocked.
  EXPECT_EQ(LoadError(), std::string(kPrefix) + "no environment selected (one of eu, us); set OSTREL_ENV or pass --env");
  Flags unlocked;
  unlocked.Internal = true;
  EXPECT_EQ(LoadError(unlocked), std::string(kPrefix) +
                                     "no environment selected (one of eu, playground, stage, us); set OSTREL_ENV or "
                                     "pass --env");

  // A value of blanks is selected and fails; it does not fall through to the file.
  dir_.Write("ostrelctl.yaml", "env: eu\n");
  // The message quotes the raw text, blanks included, not the trimmed form.
  Set("OSTREL_ENV", "  ");
  EXPECT_EQ(LoadError(), std::string(kPrefix) + "unknown environment \"  \" (want one of eu, us)");

  // An empty flag counts as not given.
  Set("OSTREL_ENV", "us");
  Flags empty;
  empty.Env = "";
  auto cfg = Load(empty);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->Env, "us");
}

// Three steps raise precedence one source at a time. The first uses the file only, the second adds
// variables over the file, and the third adds flags over variables, for region, account, output
// and level.
TEST_F(ConfigTest, Precedence) {
  SetValid();
  dir_.Write("ostrelctl.yaml", "env: us\naccount: org_file\n");
  Set("OSTREL_ENV", std::nullopt);
  Set("OSTREL_ACCOUNT", std::nullopt);
  auto cfg = Load({});
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->Env, "us");
  EXPECT_EQ(cfg->Account, "org_file");

  Set("OSTREL_ENV", "eu");
  Set("OSTREL_ACCOUNT", "org_env");
  cfg = Load({});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Env, "eu");
  EXPECT_EQ(cfg->Account, "org_env");

  Flags f;
  f.Env = "us";
  f.Account = "org_flag";
  f.Output = "json";
  f.LogLevel = "info";
  Set("OSTREL_OUTPUT", "text");
  Set("OSTREL_LOG_LEVEL", "error");
  cfg = Load(f);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Env, "us");
  EXPECT_EQ(cfg->Account, "org_flag");
  // Auth.Account follows the resolved account as well, not only Config::Account.
  EXPECT_EQ(cfg->Auth.Account, "org_flag");
  EXPECT_EQ(cfg->Output, OutputMode::JSON);
  EXPECT_EQ(cfg->LogLevel, "info");
}

// The trailing "//" stays in Root verbatim, and the settings file inside is still found through
// it.
TEST_F(ConfigTest, WorkingDirectoryIsKeptAsGiven) {
  SetValid();
  TempDir other;
  other.Write("ostrelctl.yaml", "account: org_other\n");
  Set("OSTREL_ACCOUNT", std::nullopt);
  Flags f;
  f.Dir = other.path() + "//";
  auto cfg = Load(f);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->Root, other.path() + "//");
  EXPECT_EQ(cfg->Account, "org_other");
}

// Credentials are never set here, yet only the region error appears, because Load stops at its
// first failed check. Region is checked before credentials, and log level before output.
TEST_F(ConfigTest, FirstFailureWins) {
  // A bad region and missing credentials: only the region.
  Set("OSTREL_ENV", "mars");
  Set("OSTREL_ACCOUNT", "org_1");
  EXPECT_EQ(LoadError(), std::string(kPrefix) + "unknown environment \"mars\" (want one of eu, us)");
  // A bad log level and a bad output: only the level.
  Set("OSTREL_ENV", "eu");
  Flags f;
  f.LogLevel = "loud";
  f.Output = "yaml";
  EXPECT_EQ(LoadError(f), std::string(kPrefix) + "invalid log level \"loud\" (want debug, info, warn, error)");
}

// Output names are matched case-sensitively, so "JSON" fails in Load and ValidateOutputMode alike.
TEST_F(ConfigTest, OutputFormat) {
  SetValid();
  Flags f;
  f.Output = "JSON";
  EXPECT_EQ(LoadError(f), std::string(kPrefix) + "invalid output \"JSON\" (want text or json)");
  auto v = ValidateOutputMode("JSON");
  ASSERT_FALSE(v);
  EXPECT_TRUE(errors::Is(v.error(), ErrConfig));
  EXPECT_EQ(v.error().Text(), std::string(kPrefix) + "invalid output \"JSON\" (want text or json)");
  // The failure report's resolver never refuses: only json itself selects the document.
  EXPECT_EQ(ResolveOutputMode("json"), OutputMode::JSON);
  // "" falls back to Text. "json " fails because of the trailing blank, since only exactly "json"
  // selects JSON.
  for (const char* mode : {"JSON", "Json", "", "text", "json ", "yaml"}) {
    EXPECT_EQ(ResolveOutputMode(mode), OutputMode::Text) << mode;
  }

  // ValidateOutputMode falls back to "text" when flag and variable are both empty.
  EXPECT_EQ(ValidateOutputMode("").value(), OutputMode::Text);
  Set("OSTREL_OUTPUT", "json");
  EXPECT_EQ(ValidateOutputMode("").value(), OutputMode::JSON);
  EXPECT_EQ(ResolveOutputMode(""), OutputMode::JSON);
  EXPECT_EQ(ResolveOutputMode("text"), OutputMode::Text);  // the variable is not consulted when the flag is set
  EXPECT_EQ(ResolveOutputMode("yaml"), OutputMode::Text);
  Set("OSTREL_OUTPUT", "yaml");
  EXPECT_EQ(ValidateOutputMode("").error().Text(), std::string(kPrefix) + "invalid output \"yaml\" (want text or json)");
  // With an invalid OSTREL_OUTPUT, a valid flag still wins, because firstNonEmpty never reaches
  // the variable.
  EXPECT_EQ(ValidateOutputMode("json").value(), OutputMode::JSON);
}

// Both credentials are required. An empty value and an unset one fail the same way, while a blank
// value is kept verbatim.
TEST_F(ConfigTest, Credentials) {
  SetValid();
  const std::string want = std::string(kPrefix) +
                           "OSTREL_CLIENT_ID and OSTREL_CLIENT_SECRET must both be set (the account API key is how "
                           "ostrelctl authenticates)";
  Set("OSTREL_CLIENT_SECRET", "");
  EXPECT_EQ(LoadError(), want);
  Set("OSTREL_CLIENT_SECRET", "s");
  Set("OSTREL_CLIENT_ID", std::nullopt);
  EXPECT_EQ(LoadError(), want);
  Set("OSTREL_CLIENT_ID", " ");  // blanks count as set
  auto cfg = Load({});
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->Auth.ClientID, " ");
}

// No flag, variable or file gives an account, so Load refuses, since the key is scoped to one
// account.
TEST_F(ConfigTest, AccountIsRequired) {
  SetValid();
  Set("OSTREL_ACCOUNT", std::nullopt);
  EXPECT_EQ(LoadError(),
            std::string(kPrefix) + "OSTREL_ACCOUNT (or --account) is required; the account API key is scoped to one account");
}

// A missing file, even in a missing directory, gives empty file values. So do an empty document, a
// null one, a comment only, and keys with null values. Env and Account then come from the
// variables.
TEST_F(ConfigTest, SettingsFileIsOptional) {
  SetValid();
  EXPECT_TRUE(Load({}));  // no file
  Flags missing;
  missing.Dir = dir_.path() + "/does/not/exist";
  EXPECT_TRUE(Load(missing));
  for (const char* content : {"", "~\n", "null\n", "# only a comment\n", "env:\naccount: ~\n"}) {
    dir_.Write("ostrelctl.yaml", content);
    auto cfg = Load({});
    ASSERT_TRUE(cfg) << content << ": " << cfg.error().Text();
    EXPECT_EQ(cfg->Env, "eu");
    EXPECT_EQ(cfg->Account, "org_123");
  }
}

// Unquoted numbers and booleans in the file reach Account as their text, so "12345" and "true"
// arrive unchanged.
TEST_F(ConfigTest, SettingsFileScalarsAreTakenAsText) {
  SetValid();
  Set("OSTREL_ACCOUNT", std::nullopt);
  dir_.Write("ostrelctl.yaml", "account: 12345\n");
  auto cfg = Load({});
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->Account, "12345");
  dir_.Write("ostrelctl.yaml", "account: true\n");
  cfg = Load({});
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->Account, "true");
}

// Each content here must fail even though the variables supply region and account. The cases are
// an unknown key, a credential key, a duplicate key, sequence and mapping values, a top-level
// sequence, and an unterminated quote.
TEST_F(ConfigTest, SettingsFileIsDecodedStrictly) {
  SetValid();  // region and account are given, yet the file is read first
  const std::string path = dir_.path() + "/ostrelctl.yaml";
  const std::string head = std::string(kPrefix) + "parse config file " + path + ": ";
  for (const char* content : {"output: json\n", "client_id: x\n", "env: eu\nenv: us\n", "env: [eu]\n",
                              "env:\n  name: eu\n", "- eu\n", "env: \"unterminated\n"}) {
    dir_.Write("ostrelctl.yaml", content);
    auto cfg = Load({});
    ASSERT_FALSE(cfg) << content;
    EXPECT_TRUE(errors::Is(cfg.error(), ErrConfig));
    // rfind(head, 0) == 0 checks that the text starts with head. The next check requires the
    // reader's description after it.
    EXPECT_EQ(cfg.error().Text().rfind(head, 0), 0u) << cfg.error().Text();
    EXPECT_GT(cfg.error().Text().size(), head.size()) << "the library's description follows";
  }
  dir_.Write("ostrelctl.yaml", "output: json\n");
  // For an unknown key, the exact text is the file prefix followed by the reader's own message.
  EXPECT_EQ(Load({}).error().Text(), head + "json: unknown field \"output\"");
}

TEST_F(ConfigTest, UnreadableSettingsFile) {
  SetValid();
  // A regular file used as the directory makes the settings path neither missing nor readable, so
  // Load takes the read-error branch, not the missing-file one.
  std::string file = dir_.Write("plain", "x");
  Flags f;
  f.Dir = file;  // a regular file where a directory is expected
  auto cfg = Load(f);
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(errors::Is(cfg.error(), ErrConfig));
  EXPECT_EQ(cfg.error().Text().rfind(std::string(kPrefix) + "read config file " + file + "/ostrelctl.yaml: ", 0), 0u)
      << cfg.error().Text();
  // Two entries, because the read-error format wraps both ErrConfig and the cause.
  EXPECT_EQ(cfg.error().Wrapped().size(), 2u) << "wraps the settings error and the cause";

  TempDir d;
  // A directory that bears the settings file's name also fails as a read error.
  std::filesystem::create_directory(d.path() + "/ostrelctl.yaml");
  f.Dir = d.path();
  cfg = Load(f);
  ASSERT_FALSE(cfg);
  EXPECT_NE(cfg.error().Text().find("read config file"), std::string::npos) << cfg.error().Text();
}

TEST_F(ConfigTest, ASettingsFileOverTheTextCapIsRefusedFromItsSize) {
  SetValid();
  // Sparse: the size is there without the bytes, which must not be read.
  const std::string path = dir_.Write("ostrelctl.yaml", "env: eu\n");
  // 64 << 20 is 67108864, the limit named in the message. The file is resized to 67108865 bytes,
  // one byte over, so the size check refuses it before reading.
  std::filesystem::resize_file(path, (std::uintmax_t{64} << 20) + 1);
  EXPECT_EQ(LoadError(), std::string(kPrefix) + "parse config file " + path +
                             ": yaml: document is too large (more than 67108864 bytes of text)");
}

// With no flag and no OSTREL_DIR, Root is ".". ResolveDir uses the same order: flag, then
// variable, then ".".
TEST_F(ConfigTest, DefaultDirectoryIsTheCurrentOne) {
  SetValid();
  Set("OSTREL_DIR", std::nullopt);
  auto cfg = Load({});
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->Root, ".");
  EXPECT_EQ(ResolveDir(""), ".");
  EXPECT_EQ(ResolveDir("x"), "x");
  Set("OSTREL_DIR", "from-env");
  EXPECT_EQ(ResolveDir(""), "from-env");
  EXPECT_EQ(ResolveDir("flag"), "flag");
}

// Accepted levels keep their given text in LogLevel, offsets included.
TEST_F(ConfigTest, LogLevels) {
  SetValid();
  for (const char* ok : {"DEBUG", "warn", "info-4", "Error+2", "debug-10"}) {
    Flags f;
    f.LogLevel = ok;
    auto cfg = Load(f);
    ASSERT_TRUE(cfg) << ok << ": " << cfg.error().Text();
    EXPECT_EQ(cfg->LogLevel, ok);
  }
  // The refusals cover an unknown name, an empty offset, a second sign, no name, a longer name,
  // and a leading blank, since ParseLevel does not trim.
  for (const char* bad : {"verbose", "debug+", "info+-1", "+4", "warning", " info"}) {
    Flags f;
    f.LogLevel = bad;
    EXPECT_EQ(LoadError(f), std::string(kPrefix) + "invalid log level " + platform::text::Quote(bad) +
                                " (want debug, info, warn, error)");
  }
}

// The offset adds to the name's value: "debug-2" is -4 - 2 = -6, and "INFO+4" is 0 + 4 = 4. Text
// with no name, no digits after the sign, or a space gives nullopt.
TEST(ParseLevel, NamesAndOffsets) {
  struct Case {
    const char* in;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {{"debug", -4},  {"INFO", 0},    {"Warn", 4},         {"error", 8},  {"debug-2", -6},
                        {"INFO+4", 4},  {"info-4", -4}, {"", std::nullopt},  {"trace", std::nullopt},
                        {"info+", std::nullopt},        {"info 1", std::nullopt}, {"-4", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.in), c.want) << c.in;
}

// The threshold is debug's -4. "info-4" is exactly -4 and passes, and "DEBUG-1" is -5.
// OSTREL_LOG_LEVEL is consulted only when the flag is empty.
TEST_F(ConfigTest, DiagnosticsRequested) {
  EXPECT_TRUE(DiagnosticsRequested("debug"));
  EXPECT_TRUE(DiagnosticsRequested("info-4"));
  EXPECT_TRUE(DiagnosticsRequested("DEBUG-1"));
  EXPECT_FALSE(DiagnosticsRequested("info"));
  EXPECT_FALSE(DiagnosticsRequested("chatty"));
  EXPECT_FALSE(DiagnosticsRequested(""));
  Set("OSTREL_LOG_LEVEL", "debug");
  EXPECT_TRUE(DiagnosticsRequested(""));
  EXPECT_FALSE(DiagnosticsRequested("warn"));  // the flag wins
}

// Accepted overrides lose only their trailing slashes. The scheme's case and the rest of the path
// are kept.
TEST_F(ConfigTest, BaseURLOverrideAccepted) {
  SetValid();
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"http://[::1]/v1-beta//", "http://[::1]/v1-beta"},
      {"HTTP://localhost:9000", "HTTP://localhost:9000"},
      {"https://localhost", "https://localhost"},
      {"http://127.255.0.9/a/b", "http://127.255.0.9/a/b"},
      {"http://[::ffff:127.0.0.1]:1/", "http://[::ffff:127.0.0.1]:1"},
      {"http://[0:0:0:0:0:0:0:1]", "http://[0:0:0:0:0:0:0:1]"},
  };
  for (const auto& c : cases) {
    Set("OSTREL_BASE_URL", c.in);
    auto cfg = Load({});
    ASSERT_TRUE(cfg) << c.in << ": " << cfg.error().Text();
    EXPECT_EQ(cfg->BaseURL, c.want) << c.in;
  }
}

// Refusals fall into groups, each with its own message: embedded credentials, no host, a query, a
// fragment, a scheme other than http or https, a non-loopback host, and text not accepted as a
// URL.
TEST_F(ConfigTest, BaseURLOverrideRefused) {
  SetValid();
  const std::string p = std::string(kPrefix) + "OSTREL_BASE_URL ";
  const std::string loopback =
      " must point at a loopback host — it is for a local stub, and the account token is sent to this origin";
  struct Case {
    const char* in;
    std::string want;
  };
  // Host matching is exact, so upper-case or trailing-dot localhost fails, and IPv4 spellings
  // other than plain dotted decimal are refused as non-loopback.
  const Case cases[] = {
      {"http://user:pw@127.0.0.1/", p + "must not embed credentials (user:password@…)"},
      {"http://@localhost/", p + "must not embed credentials (user:password@…)"},
      {"http://127.0.0.1@evil.example/", p + "must not embed credentials (user:password@…)"},
      {"localhost:8080", p + "\"localhost:8080\" has no host"},
      {"http:///v1", p + "\"http:///v1\" has no host"},
      {"/v1-beta", p + "\"/v1-beta\" has no host"},
      {"http://localhost/?a=1", p + "\"http://localhost/?a=1\" must not contain a query string"},
      {"http://localhost/?", p + "\"http://localhost/?\" must not contain a query string"},
      {"http://localhost/#top", p + "\"http://localhost/#top\" must not contain a fragment"},
      {"ftp://localhost/", p + "\"ftp://localhost/\" must use http or https"},
      {"//localhost/", p + "\"//localhost/\" must use http or https"},
      {"http://LOCALHOST/", p + "\"http://LOCALHOST/\"" + loopback},
      {"http://localhost./", p + "\"http://localhost./\"" + loopback},
      {"http://0.0.0.0:8080", p + "\"http://0.0.0.0:8080\"" + loopback},
      {"http://example.com", p + "\"http://example.com\"" + loopback},
      {"http://127.1/", p + "\"http://127.1/\"" + loopback},
      {"http://0x7f.0.0.1/", p + "\"http://0x7f.0.0.1/\"" + loopback},
      {"http://0177.0.0.1/", p + "\"http://0177.0.0.1/\"" + loopback},
      {"http://2130706433/", p + "\"http://2130706433/\"" + loopback},
      {"http://[::2]/", p + "\"http://[::2]/\"" + loopback},
      {"http://:8080/", p + "\"http://:8080/\"" + loopback},
      {"http://127.0.0.1.example.com/", p + "\"http://127.0.0.1.example.com/\"" + loopback},
      // Ambiguous texts are not URLs here.
      {"http://127.0.0.1\\@evil.example/", p + "is not a valid URL"},
      {"http://127.0.0.1 /", p + "is not a valid URL"},
      {"http://127.0.0.1\t/", p + "is not a valid URL"},
      {"http://%6c%6fcalhost/", p + "is not a valid URL"},
      {"http://127.0.0.1:80:80/", p + "is not a valid URL"},
      {"http://localhost:/", p + "is not a valid URL"},
      {"http://localhost:99999/", p + "is not a valid URL"},
      {"http://[::1/", p + "is not a valid URL"},
      {"http://[127.0.0.1]/", p + "is not a valid URL"},
      {"http://[::1%25lo]/", p + "is not a valid URL"},
      {"http://localhost/%zz", p + "is not a valid URL"},
      {"http://loc\xc3\xa4lhost/", p + "is not a valid URL"},
      {":8080", p + "is not a valid URL"},
      {"127.0.0.1:8080", p + "is not a valid URL"},
  };
  for (const auto& c : cases) {
    Set("OSTREL_BASE_URL", c.in);
    EXPECT_EQ(LoadError(), c.want) << c.in;
  }
}

TEST(IsLoopbackHost, Hosts) {
  for (const char* yes : {"localhost", "127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1", "0:0:0:0:0:0:0:1"}) {
    EXPECT_TRUE(isLoopbackHost(yes)) << yes;
  }
  for (const char* no : {"Localhost", "localhost.", "128.0.0.1", "::", "::ffff:10.0.0.1", "::127.0.0.1", "127.0.0",
                         "127.0.0.1.1", "127.00.0.1", "foo.localhost", ""}) {
    EXPECT_FALSE(isLoopbackHost(no)) << no;
  }
}

// Without OSTREL_DIST_URL the built-in address is returned. A set value is used as given apart
// from trailing slashes, and a non-loopback host is accepted.
TEST_F(ConfigTest, DistURL) {
  EXPECT_EQ(DistURL(), "https://releases.ostrel.example");
  Set("OSTREL_DIST_URL", "http://10.1.2.3:81/mirror///");
  EXPECT_EQ(DistURL(), "http://10.1.2.3:81/mirror");
}

// selectableEnvs follows table order. lookupEnv trims a trailing newline too and resolves the
// alias after lower-casing. "prod" alone is no alias, so no row is found.
TEST(SelectableEnvs, OfferedNames) {
  EXPECT_EQ(selectableEnvs(false), "eu, us");
  EXPECT_EQ(selectableEnvs(true), "eu, playground, stage, us");
  auto r = lookupEnv(" Prod-Us\n");
  EXPECT_EQ(r.canonical, "us");
  ASSERT_NE(r.row, nullptr);
  EXPECT_FALSE(r.row->internal);
  EXPECT_EQ(lookupEnv("stage").row->internal, true);
  EXPECT_EQ(lookupEnv("prod").row, nullptr);
}

}  // namespace
}  // namespace ostrel::config
