/*
 * Resolves the settings of one run from flags, environment variables, an optional ostrelctl.yaml
 * in the working directory and built-in defaults. Load drives the full path and returns at the
 * first failure, with an error that wraps ErrConfig. It reads the settings file first, then picks
 * a region from a fixed table, checks the log level and output mode, reads credentials, applies a
 * base URL override that must pass validateLoopbackBaseURL, and requires an account. The smaller
 * resolvers after Load each look at one setting. Because variables are read on every call, a
 * change made between two calls shows up in the second.
 */
#include "internal/config/config.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/platform/fs/fs.h"
#include "internal/platform/json/json.h"
#include "internal/platform/text/text.h"
#include "internal/platform/yaml/yaml.h"

namespace ostrel::config {

namespace fs = platform::fs;
namespace json = platform::json;
namespace text = platform::text;
namespace yaml = platform::yaml;
using errors::Errorf;
using errors::Fail;

// Every error built here formats it first with "%w: ", so its text starts each message and
// errors::Is finds it through the wrapping.
const errors::Error ErrConfig = errors::New("config: could not load configuration");

namespace {

// Region table, sorted by name (byte-wise) so that the offered lists come out
// in order. Hosts are deployment data of the service operator.
constexpr std::array<environment, 4> kEnvironments{{
    {"eu", "https://api.eu.ostrel.example/v1-beta", "ostrel.eu.auth0.example", "https://app.eu.ostrel.example/api/v3",
     false},
    {"playground", "https://api.playground.ostrel.example/v1-beta", "ostrel-dev.us.auth0.example",
     "https://app.playground.ostrel.example/api/v3", true},
    {"stage", "https://api.stage.ostrel.example/v1-beta", "ostrel-stage.eu.auth0.example",
     "https://app.stage.ostrel.example/api/v3", true},
    {"us", "https://api.us.ostrel.example/v1-beta", "ostrel.us.auth0.example", "https://app.us.ostrel.example/api/v3",
     false},
}};

// Aliases are matched after trimming and lower-casing, and each must map to a name in
// kEnvironments for the lookup to find a row.
struct alias {
  std::string_view from;
  std::string_view to;
};
// Accepted as input only; never offered in messages.
constexpr std::array<alias, 2> kAliases{{{"prod-eu", "eu"}, {"prod-us", "us"}}};

// Shown in the invalid-level message, so it must name the same four levels ParseLevel accepts.
constexpr std::string_view kLevelNames = "debug, info, warn, error";
constexpr std::string_view kSettingsFile = "ostrelctl.yaml";

// Read at every call: the environment is never cached.
std::string getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Argument order is the precedence. Returns a copy of the first non-empty value, or empty text
// when all are empty. A value of blanks counts as non-empty, so " " beats every later value.
std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    if (!v.empty()) return std::string(v);
  }
  return {};
}

// Exactly "text" or "json", letter case included.
std::optional<OutputMode> parseOutputMode(std::string_view s) {
  if (s == "text") return OutputMode::Text;
  if (s == "json") return OutputMode::JSON;
  return std::nullopt;
}

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Both fields stay empty when the file is missing or empty or leaves a key out, and firstNonEmpty
// then treats them as not given.
struct fileConfig {
  std::string Env;
  std::string Account;
};

// Only the first YAML document is read. Zero documents, as in empty or comment-only text, give an
// empty fileConfig. Finish refuses unknown keys, so a misspelled or unsupported key is an error
// instead of being ignored.
errors::Result<fileConfig> decodeFile(std::string_view content) {
  OSTREL_TRY_ASSIGN(const auto docs, yaml::ReadAll(content));
  fileConfig fc;
  if (docs.empty()) return fc;
  const json::Value& doc = docs.front();
  json::ObjectReader r("", doc);
  yaml::TextMember(r, "env", fc.Env);
  yaml::TextMember(r, "account", fc.Account);
  OSTREL_TRY(r.Finish(/*refuseUnknown=*/true));
  return fc;
}

// A missing file is not an error and gives empty values. Load reads the file even when flags and
// variables already supply region and account, so a bad file always fails Load.
errors::Result<fileConfig> loadFile(std::string_view dir) {
  std::string path = fs::Join({dir, kSettingsFile});
  auto parseError = [&](const errors::Error& cause) {
    return Fail(Errorf("%w: parse config file %s: %w", ErrConfig, path, cause));
  };
  // A file with more text than the reader accepts is refused unread.
  auto content = fs::ReadFile(path, fs::Follow::Yes, yaml::ReadOptions{}.maxTextBytes);
  // The size cap is the YAML reader's own limit, so ErrTooLarge is reported as the same parse
  // error the reader would give. Any other failure becomes a read error.
  if (!content) {
    if (errors::Is(content.error(), fs::ErrNotExist)) return fileConfig{};
    if (errors::Is(content.error(), fs::ErrTooLarge)) return parseError(yaml::TooLarge());
    return Fail(Errorf("%w: read config file %s: %w", ErrConfig, path, content.error()));
  }
  auto fc = decodeFile(*content);
  if (!fc) return parseError(fc.error());
  return fc;
}

// Both credentials must be non-empty, and blank text counts as set. Domain and audience come from
// the region row, and Load fills in Account later.
errors::Result<AuthConfig> resolveAuth(const environment& row) {
  AuthConfig auth;
  auth.ClientID = getEnv("OSTREL_CLIENT_ID");
  auth.ClientSecret = getEnv("OSTREL_CLIENT_SECRET");
  if (auth.ClientID.empty() || auth.ClientSecret.empty()) {
    return Fail(Errorf("%w: %s and %s must both be set (the account API key is how ostrelctl authenticates)",
                       ErrConfig, "OSTREL_CLIENT_ID", "OSTREL_CLIENT_SECRET"));
  }
  auth.Auth0Domain = std::string(row.auth0Domain);
  auth.Auth0Audience = std::string(row.auth0Audience);
  return auth;
}

}  // namespace

// Trimming and lower-casing happen before the alias check, so " PROD-EU " becomes "eu". At most
// one alias applies. canonical keeps the normalised text even when row stays null.
lookupResult lookupEnv(std::string_view name) {
  lookupResult res;
  res.canonical = text::ToLowerASCII(text::TrimASCIISpace(name));
  for (const auto& a : kAliases) {
    if (res.canonical == a.from) {
      res.canonical = std::string(a.to);
      break;
    }
  }
  for (const auto& e : kEnvironments) {
    if (e.name == res.canonical) {
      res.row = &e;
      break;
    }
  }
  return res;
}

// Follows the table's order, so the list comes out sorted without sorting here. Internal rows are
// skipped unless unlocked.
std::string selectableEnvs(bool internalUnlocked) {
  std::string out;
  for (const auto& e : kEnvironments) {
    if (e.internal && !internalUnlocked) continue;
    if (!out.empty()) out += ", ";
    out += e.name;
  }
  return out;
}

// The first '+' or '-' splits the name from the offset. For "debug-2", the name is "debug", 2 is
// negated to -2, and -4 + -2 = -6. With no sign, the whole text is the name.
std::optional<std::int64_t> ParseLevel(std::string_view s) {
  std::string_view name = s;
  std::int64_t offset = 0;
  if (auto i = s.find_first_of("+-"); i != std::string_view::npos) {
    name = s.substr(0, i);
    std::string_view num = s.substr(i + 1);
    // One sign, then decimal digits only.
    if (num.empty() || num.front() < '0' || num.front() > '9') return std::nullopt;
    auto r = std::from_chars(num.data(), num.data() + num.size(), offset);
    // Rejects trailing text such as "info+4x" and digit runs beyond the int64 range. A parsed
    // offset is never negative here, so negating it cannot overflow.
    if (r.ec != std::errc() || r.ptr != num.data() + num.size()) return std::nullopt;
    if (s[i] == '-') offset = -offset;
  }
  std::int64_t base;
  std::string n = text::ToLowerASCII(name);
  if (n == "debug") {
    base = -4;
  } else if (n == "info") {
    base = 0;
  } else if (n == "warn") {
    base = 4;
  } else if (n == "error") {
    base = 8;
  } else {
    return std::nullopt;
  }
  std::int64_t v;
  // An offset within range can still push the sum past int64, for example error with the int64
  // maximum added. The builtin reports that instead of wrapping.
  if (__builtin_add_overflow(base, offset, &v)) return std::nullopt;
  return v;
}

errors::Result<Config> Load(const Flags& flags) {
  std::string envDir = getEnv("OSTREL_DIR");
  std::string root = firstNonEmpty({flags.Dir, envDir, "."});

  // The file is read before any other check, so its errors come first.
  OSTREL_TRY_ASSIGN(const auto file, loadFile(root));

  // Only the flag or a non-empty OSTREL_INTERNAL unlocks internal regions. The settings file has
  // no say.
  bool unlocked = flags.Internal || !getEnv("OSTREL_INTERNAL").empty();

  std::string envVar = getEnv("OSTREL_ENV");
  std::string region = firstNonEmpty({flags.Env, envVar, file.Env});
  // Empty only when all three sources are empty. A value of blanks passes here and then fails the
  // lookup.
  if (region.empty()) {
    return Fail(Errorf("%w: no environment selected (one of %s); set %s or pass --env", ErrConfig,
                       selectableEnvs(unlocked), "OSTREL_ENV"));
  }
  lookupResult found = lookupEnv(region);
  // A locked internal row gets the same message as an unknown name, and the list offered leaves
  // internal names out.
  if (!found.row || (found.row->internal && !unlocked)) {
    return Fail(Errorf("%w: unknown environment %q (want one of %s)", ErrConfig, region, selectableEnvs(unlocked)));
  }

  std::string levelVar = getEnv("OSTREL_LOG_LEVEL");
  std::string level = firstNonEmpty({flags.LogLevel, levelVar});
  // The level is only checked. LogLevel keeps the text as given, such as "DEBUG".
  if (!level.empty() && !ParseLevel(level)) {
    return Fail(Errorf("%w: invalid log level %q (want %s)", ErrConfig, level, kLevelNames));
  }

  // Only the flag is passed, because ValidateOutputMode reads OSTREL_OUTPUT itself.
  OSTREL_TRY_ASSIGN(const auto output, ValidateOutputMode(flags.Output));

  OSTREL_TRY_ASSIGN(auto auth, resolveAuth(*found.row));

  std::string baseURL(found.row->baseURL);
  // The override replaces only the base URL. The Auth0 domain and audience still come from the
  // region row.
  if (std::string override = getEnv("OSTREL_BASE_URL"); !override.empty()) {
    OSTREL_TRY(validateLoopbackBaseURL(override));
    baseURL = override;
  }
  // Applies to the table URL and the override alike, so Config::BaseURL never ends in "/".
  baseURL = trimTrailingSlashes(std::move(baseURL));

  std::string accountVar = getEnv("OSTREL_ACCOUNT");
  std::string account = firstNonEmpty({flags.Account, accountVar, file.Account});
  if (account.empty()) {
    return Fail(Errorf("%w: %s (or --account) is required; the account API key is scoped to one account", ErrConfig,
                       "OSTREL_ACCOUNT"));
  }
  auth.Account = account;

  Config cfg;
  cfg.Env = found.canonical;
  cfg.BaseURL = std::move(baseURL);
  cfg.Root = std::move(root);
  cfg.Output = output;
  cfg.Account = std::move(account);
  cfg.LogLevel = std::move(level);
  cfg.Auth = std::move(auth);
  return cfg;
}

OutputMode ResolveOutputMode(std::string_view flag) {
  // OSTREL_OUTPUT is read only when the flag is empty, so a set flag wins even when it names no
  // valid mode.
  std::string var = flag.empty() ? getEnv("OSTREL_OUTPUT") : std::string();
  // Never fails: anything other than exactly "json" gives Text.
  return parseOutputMode(firstNonEmpty({flag, var})).value_or(OutputMode::Text);
}

std::string ResolveDir(std::string_view flag) {
  std::string var = getEnv("OSTREL_DIR");
  return firstNonEmpty({flag, var, "."});
}

bool DiagnosticsRequested(std::string_view flag) {
  std::string var = flag.empty() ? getEnv("OSTREL_LOG_LEVEL") : std::string();
  auto level = ParseLevel(firstNonEmpty({flag, var}));
  // -4 is debug's value, so debug and anything below it count. For example, "DEBUG-1" is -5. An
  // empty or unparsable level gives false.
  return level && *level <= -4;
}

errors::Result<OutputMode> ValidateOutputMode(std::string_view flag) {
  std::string var = getEnv("OSTREL_OUTPUT");
  // The final "text" lets an empty flag with no variable succeed with Text.
  std::string mode = firstNonEmpty({flag, var, "text"});
  if (auto parsed = parseOutputMode(mode)) return *parsed;
  return Fail(Errorf("%w: invalid output %q (want %s or %s)", ErrConfig, mode, "text", "json"));
}

std::string DistURL() {
  std::string var = getEnv("OSTREL_DIST_URL");
  return trimTrailingSlashes(firstNonEmpty({var, kBuiltinDistURL}));
}

}  // namespace ostrel::config
