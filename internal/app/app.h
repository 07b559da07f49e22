// Wiring: the only place where the components of a run are joined.
#pragma once

#include <memory>
#include <string_view>

#include "internal/config/config.h"
#include "internal/errors/errors.h"
#include "internal/platform/log/log.h"
#include "internal/schema/schema.h"
#include "internal/skill/skill.h"
#include "internal/sync/sync.h"
#include "internal/tester/tester.h"

namespace ostrel::app {

// The text fixed when the program is built: three numbers for a release,
// anything else for a development build.
extern const std::string_view buildVersion;

struct parts;  // the components behind the engine's interfaces

// The wired application of one run.
struct App {
  // The store and the service client behind the engines' interfaces. Declared
  // first so that it is destroyed last: the engines hold raw pointers into it.
  std::shared_ptr<parts> components;
  config::Config Cfg;
  std::shared_ptr<sync::Syncer> Sync;
  std::shared_ptr<schema::Service> Schema;
  std::shared_ptr<skill::Source> Skill;
  std::shared_ptr<tester::Tester> Tester;
  std::shared_ptr<platform::log::Logger> Log;
};

// Builds the application from resolved settings; a failing step is reported
// as "failed to <step>: <cause>". Nothing touches the network or the tree.
errors::Result<App> New(const config::Config& cfg);

// The logger at the settings' level (warn when empty), writing to standard error.
errors::Result<std::shared_ptr<platform::log::Logger>> newLogger(std::string_view level);

}  // namespace ostrel::app
