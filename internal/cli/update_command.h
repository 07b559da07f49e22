// The action of `update`, after the command's flag checks: runs the
// self-update for the build version and renders its outcome.
#pragma once

#include <string>
#include <string_view>

#include "internal/cli/cli.h"
#include "internal/config/output_mode.h"
#include "internal/selfupdate/selfupdate.h"

namespace ostrel::cli {

// check and version are the --check and --version values, mode the output
// mode already resolved from --output / OSTREL_OUTPUT.
errors::Status updateAction(Command& cmd, bool check, const std::string& version, config::OutputMode mode);

// The same for a given build version and engine options (tests choose the
// executable to replace and the verifier); Version, Check and Warn are filled here.
errors::Status updateWith(Command& cmd, bool check, const std::string& version, config::OutputMode mode,
                          std::string_view current, selfupdate::Options opts);

}  // namespace ostrel::cli
