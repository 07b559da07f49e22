// The settings file ostrelctl.yaml, read by config::Load from a working
// directory that holds the input as that file. The environment names no
// region and no account, so that the file's own values are the ones used.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/support.h"
#include "internal/config/config.h"
#include "internal/errors/errors.h"

namespace config = ostrel::config;
using ostrel::fuzz::Require;

namespace {

const ostrel::fuzz::ScratchDir& dir() {
  static const ostrel::fuzz::ScratchDir d = [] {
    for (const char* name : {"OSTREL_ACCOUNT", "OSTREL_BASE_URL", "OSTREL_DIR", "OSTREL_ENV", "OSTREL_INTERNAL",
                             "OSTREL_LOG_LEVEL", "OSTREL_OUTPUT"}) {
      ::unsetenv(name);
    }
    ::setenv("OSTREL_CLIENT_ID", "fuzz-client", 1);
    ::setenv("OSTREL_CLIENT_SECRET", "fuzz-secret", 1);
    return ostrel::fuzz::ScratchDir();
  }();
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& d = dir();
  d.Write("ostrelctl.yaml", ostrel::fuzz::Bytes(data, size));
  for (bool internal : {false, true}) {
    config::Flags flags;
    flags.Dir = d.root();
    flags.Internal = internal;
    auto cfg = config::Load(flags);
    if (!cfg) {
      Require(ostrel::errors::Is(cfg.error(), config::ErrConfig), "every settings failure wraps ErrConfig",
              cfg.error().Text());
      continue;
    }
    Require(!cfg->Account.empty() && cfg->Auth.Account == cfg->Account, "a loaded account is set");
    auto row = config::lookupEnv(cfg->Env);
    Require(row.row != nullptr && row.canonical == cfg->Env, "a loaded region is a canonical region", cfg->Env);
    Require(internal || !row.row->internal, "an internal region needs unlocking", cfg->Env);
  }
  return 0;
}
