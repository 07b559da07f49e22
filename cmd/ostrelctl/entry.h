// The whole run of the program: the command tree executed with the run's
// context, and the failure report.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/cli/cli.h"
#include "internal/platform/context/context.h"
#include "internal/render/output.h"

namespace ostrel::main {

// Runs one command line on the given command tree and returns the exit code;
// an exception that escapes the command is reported as an internal error.
int run(const platform::context::Context& ctx, std::unique_ptr<cli::Command> root, const std::vector<std::string>& args,
        render::Stream& out, render::Stream& err);

// Runs one command line (the words after the program name) and returns the
// exit code; failures are reported on err. beforeWork, when given, runs once
// when the command begins work that may be interrupted.
int run(const platform::context::Context& ctx, const std::vector<std::string>& args, render::Stream& out,
        render::Stream& err, std::function<void()> beforeWork = {});

// An exception that ends the process from another thread, or from where none
// may escape, is reported as an internal error with exit code 1, not an abort.
void installTerminateHandler();

// The process entry: signal handling around run, with the standard streams.
int Main(int argc, char** argv);

}  // namespace ostrel::main
