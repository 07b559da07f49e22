#include "internal/cli/holder.h"

namespace ostrel::cli {

errors::Result<app::App*> appHolder::ensure(const platform::context::Context&) {
  if (app) return &*app;
  auto cfg = config::Load(flags);
  if (!cfg) return errors::Fail(cfg.error());
  auto built = app::New(*cfg);
  if (!built) return errors::Fail(built.error());
  app = std::move(*built);
  return &*app;
}

}  // namespace ostrel::cli
