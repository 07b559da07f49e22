// The application holder shared by every command of a tree: the raw values of
// the persistent flags, and the application once it has been built.
#pragma once

#include <optional>

#include "internal/app/app.h"
#include "internal/config/config.h"
#include "internal/errors/errors.h"
#include "internal/platform/context/context.h"

namespace ostrel::cli {

struct appHolder {
  config::Flags flags;
  std::optional<app::App> app;

  // The application, built on first use from the settings; a failure is not
  // remembered, so a later call tries again.
  errors::Result<app::App*> ensure(const platform::context::Context& ctx);
};

}  // namespace ostrel::cli
