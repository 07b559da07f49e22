// The action of `boundaries test`: run the suites, print the report, and turn
// a failed case into the test-failure outcome.
#pragma once

#include <string_view>

#include "internal/cli/cli.h"
#include "internal/config/output_mode.h"
#include "internal/tester/tester.h"

namespace ostrel::cli {

// Runs the suites under paths (the default suite directory when empty) and
// renders the report on the command's standard output. Errors of the run are
// returned unchanged before anything is printed; a report with a failed case
// returns ErrTestFailures.
errors::Status testAction(Command& cmd, tester::Tester& t, config::OutputMode outputMode, const Args& paths);

}  // namespace ostrel::cli
