/*
 * Builds the application lazily from the stored flag values, then reuses that instance on later
 * calls.
 */
#include "internal/cli/holder.h"

namespace ostrel::cli {

errors::Result<app::App*> appHolder::ensure(const platform::context::Context&) {
  if (app) return &*app;
  OSTREL_TRY_ASSIGN(const auto cfg, config::Load(flags));
  OSTREL_TRY_ASSIGN(app, app::New(cfg));
  return &*app;
}

}  // namespace ostrel::cli
