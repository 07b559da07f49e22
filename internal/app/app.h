// Wiring: the only place where the components of a run are joined.
#pragma once

#include <memory>
#include <string_view>

#include "internal/config/config.h"
#include "internal/errors/errors.h"
#include "internal/platform/log/log.h"

namespace ostrel::app {

// The text fixed when the program is built: three numbers for a release,
// anything else for a development build.
extern const std::string_view buildVersion;

// The wired application of one run.
//
// WIRING SEAM: only the logger is built so far. The engine (Sync), the schema
// reader (Schema), the skill source (Skill) and the test runner (Tester) join
// this record, and New's build steps, as their components arrive.
struct App {
  config::Config Cfg;
  std::shared_ptr<const platform::log::Logger> Log;
};

// Builds the application from resolved settings; a failing step is reported
// as "failed to <step>: <cause>".
errors::Result<App> New(const config::Config& cfg);

// The logger at the settings' level (warn when empty), writing to standard error.
errors::Result<std::shared_ptr<const platform::log::Logger>> newLogger(std::string_view level);

}  // namespace ostrel::app
