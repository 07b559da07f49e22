#include "cmd/ostrelctl/entry.h"

#include <signal.h>
#include <unistd.h>

#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "cmd/ostrelctl/report.h"
#include "cmd/ostrelctl/signals.h"
#include "internal/cli/cli.h"

namespace ostrel::main {
namespace {

// What an exception that escaped the command becomes: an ordinary failure
// (exit 1), so that a user sees a report instead of an abort and a core dump.
errors::Error internalError(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return errors::New(std::string("internal error: ") + e.what());
  } catch (...) {
    return errors::New("internal error: unknown exception");
  }
}

// Reports, in text mode, a failure that happened before or outside a command's run.
int reportInternal(render::Stream& err) {
  try {
    writeError(err, config::OutputMode::Text, internalError(std::current_exception()), 1, false);
  } catch (...) {
  }
  return 1;
}

}  // namespace

void installTerminateHandler() {
  std::set_terminate([] {
    // Best effort: the process is going down and nothing else is safe here;
    // when even the line cannot be built (memory is gone), a fixed one.
    static constexpr std::string_view kFallback = "ostrelctl: internal error\n";
    try {
      std::string line = "ostrelctl: internal error";
      if (auto thrown = std::current_exception()) line = "ostrelctl: " + internalError(thrown).Text();
      line += "\n";
      (void)!::write(STDERR_FILENO, line.data(), line.size());
    } catch (...) {
      (void)!::write(STDERR_FILENO, kFallback.data(), kFallback.size());
    }
    ::_exit(1);
  });
}

int run(const platform::context::Context& ctx, std::unique_ptr<cli::Command> root, const std::vector<std::string>& args,
        render::Stream& out, render::Stream& err) {
  errors::Status st;
  try {
    root->SetIO(out, err);
    st = root->Execute(ctx, args);
  } catch (...) {
    st = errors::Fail(internalError(std::current_exception()));
  }
  if (st) return 0;
  int code = exitCode(st.error());
  if (silent(st.error())) return code;
  try {
    writeError(err, resolveOutput(*root), st.error(), code, diagnosticsRequested(*root));
  } catch (...) {
    // Nothing more can be reported (memory is likely gone); the code stands.
  }
  return code;
}

int run(const platform::context::Context& ctx, const std::vector<std::string>& args, render::Stream& out,
        render::Stream& err, std::function<void()> beforeWork) {
  std::unique_ptr<cli::Command> root;
  try {
    root = cli::Root();
    if (beforeWork) root->SetBeforeWork(std::move(beforeWork));
  } catch (...) {
    return reportInternal(err);
  }
  return run(ctx, std::move(root), args, out, err);
}

int Main(int argc, char** argv) {
  // A closed pipe is a write error to report, not a reason to die.
  signal(SIGPIPE, SIG_IGN);
  installTerminateHandler();
  try {
    platform::context::Context ctx = platform::context::Context().WithCancel();
    // The watcher thread starts only when a command begins interruptible work.
    SignalWatcher watcher(ctx, SignalWatcher::Watch::Later);
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    int code = run(ctx, args, render::Stdout(), render::Stderr(), [&watcher] { watcher.Start(); });
    watcher.Stop();
    return code;
  } catch (...) {
    return reportInternal(render::Stderr());
  }
}

}  // namespace ostrel::main
