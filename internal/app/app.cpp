#include "internal/app/app.h"

#include <algorithm>
#include <climits>

namespace ostrel::app {

namespace log = platform::log;

errors::Result<std::shared_ptr<const log::Logger>> newLogger(std::string_view level) {
  std::int64_t min = static_cast<std::int64_t>(log::Level::Warn);
  if (!level.empty()) {
    auto parsed = config::ParseLevel(level);
    if (!parsed) {
      return errors::Fail(errors::Errorf("log level %q: %w", level, errors::Errorf("unknown level name %q", level)));
    }
    min = std::clamp<std::int64_t>(*parsed, INT_MIN, INT_MAX);
  }
  return std::make_shared<const log::Logger>(static_cast<log::Level>(min));
}

errors::Result<App> New(const config::Config& cfg) {
  auto logger = newLogger(cfg.LogLevel);
  if (!logger) return errors::Fail(errors::WrapError("build logger", logger.error()));
  // Token source, service client, file store and engine are built here, in
  // that order, once their components exist.
  App a;
  a.Cfg = cfg;
  a.Log = std::move(*logger);
  return a;
}

}  // namespace ostrel::app
