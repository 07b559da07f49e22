#include "cmd/ostrelctl/entry.h"

#include <signal.h>

#include "cmd/ostrelctl/report.h"
#include "cmd/ostrelctl/signals.h"
#include "internal/cli/cli.h"

namespace ostrel::main {

int run(const platform::context::Context& ctx, const std::vector<std::string>& args, render::Stream& out,
        render::Stream& err) {
  auto root = cli::Root();
  root->SetIO(out, err);
  auto st = root->Execute(ctx, args);
  if (st) return 0;
  int code = exitCode(st.error());
  if (silent(st.error())) return code;
  writeError(err, resolveOutput(*root), st.error(), code, diagnosticsRequested(*root));
  return code;
}

int Main(int argc, char** argv) {
  // A closed pipe is a write error to report, not a reason to die.
  signal(SIGPIPE, SIG_IGN);
  platform::context::Context ctx = platform::context::Context().WithCancel();
  SignalWatcher watcher(ctx);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int code = run(ctx, args, render::Stdout(), render::Stderr());
  watcher.Stop();
  return code;
}

}  // namespace ostrel::main
