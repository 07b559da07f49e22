// Settings of one run: flags, then environment variables, then the settings
// file ostrelctl.yaml (region and account only), then built-in defaults.
// Credentials come from the environment only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/config/output_mode.h"
#include "internal/errors/errors.h"

namespace ostrel::config {

// Every failure of Load and ValidateOutputMode wraps this value.
extern const errors::Error ErrConfig;  // "config: could not load configuration"

// Raw values of the persistent global flags; an empty text means "not given".
struct Flags {
  std::string Env;
  std::string Dir;
  std::string Output;
  std::string Account;
  std::string LogLevel;
  bool Internal = false;
};

// What the token source needs.
struct AuthConfig {
  std::string Auth0Domain;
  std::string Auth0Audience;
  std::string ClientID;
  std::string ClientSecret;
  std::string Account;
};

// The resolved settings of one run.
struct Config {
  std::string Env;       // canonical region name
  std::string BaseURL;   // no trailing "/"
  std::string Root;      // working directory as resolved, not cleaned
  OutputMode Output = OutputMode::Text;
  std::string Account;
  std::string LogLevel;  // as given (validated), empty when not given
  AuthConfig Auth;
};

// The full, validating resolution. On error nothing is returned.
errors::Result<Config> Load(const Flags& flags);

// JSON when the first non-empty of the flag value and OSTREL_OUTPUT is
// exactly "json", else text. Never fails.
OutputMode ResolveOutputMode(std::string_view flag);

// The first non-empty of the flag value, OSTREL_DIR and ".".
std::string ResolveDir(std::string_view flag);

// Whether the first non-empty of the flag value and OSTREL_LOG_LEVEL parses as
// a level at debug or more verbose.
bool DiagnosticsRequested(std::string_view flag);

// The first non-empty of the flag value, OSTREL_OUTPUT and "text", when it is
// exactly "text" or "json"; otherwise the settings error.
errors::Result<OutputMode> ValidateOutputMode(std::string_view flag);

// The release distribution address: OSTREL_DIST_URL or the built-in one,
// every trailing "/" removed.
std::string DistURL();

// The built-in release distribution address (an https origin).
inline constexpr std::string_view kBuiltinDistURL = "https://releases.ostrel.example";

// A log level: debug, info, warn or error in any letter case, optionally with
// a signed decimal offset (debug-2, INFO+4). Its value is the name's (-4, 0,
// 4, 8) plus the offset; nullopt when the text does not parse.
std::optional<std::int64_t> ParseLevel(std::string_view s);

// ---- internal, exposed for the tests ----

// One row of the region table.
struct environment {
  std::string_view name;
  std::string_view baseURL;
  std::string_view auth0Domain;
  std::string_view auth0Audience;
  bool internal;
};

struct lookupResult {
  std::string canonical;
  const environment* row = nullptr;  // null when not found
};

// Trims, lower-cases, resolves an alias and looks the name up; ignores the internal flag.
lookupResult lookupEnv(std::string_view name);

// The names offered in messages: "eu, us", or "eu, playground, stage, us" when unlocked.
std::string selectableEnvs(bool internalUnlocked);

// Checks an OSTREL_BASE_URL value; every refusal wraps ErrConfig.
errors::Status validateLoopbackBaseURL(std::string_view raw);

// "localhost" exactly, or a loopback IPv4 (dotted decimal) or IPv6 literal.
bool isLoopbackHost(std::string_view host);

}  // namespace ostrel::config
