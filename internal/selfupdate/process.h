// Finding and running an external tool: a search of PATH, and one run with
// standard output and standard error captured together, ended when the
// context is cancelled or its deadline passes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/platform/context/context.h"

namespace ostrel::selfupdate {

// The first executable regular file called name in the directories of PATH.
// Empty when there is none, or when the first one lies in a relative
// directory (a tool found through "." or "" is not trusted).
std::string lookPath(std::string_view name);

struct processResult {
  std::string output;  // standard output and standard error, interleaved as written
  // Null on exit status 0. Otherwise "fork/exec <path>: <reason>", "exit status N"
  // or "signal: <name>"; a run ended by ctx also wraps ctx's error.
  errors::Error err;
};

// Runs path with args (args[0] is the program's name as it sees it) and
// standard input from /dev/null. The child gets a process group of its own so
// that the whole group can be killed when ctx is done.
processResult runProcess(const platform::context::Context& ctx, const std::string& path,
                         const std::vector<std::string>& args);

}  // namespace ostrel::selfupdate
