// The whole run of the program: the command tree executed with the run's
// context, and the failure report.
#pragma once

#include <string>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/render/output.h"

namespace ostrel::main {

// Runs one command line (the words after the program name) and returns the
// exit code; failures are reported on err.
int run(const platform::context::Context& ctx, const std::vector<std::string>& args, render::Stream& out,
        render::Stream& err);

// The process entry: signal handling around run, with the standard streams.
int Main(int argc, char** argv);

}  // namespace ostrel::main
