// Actions of the commands that drive the synchronisation engine.
#pragma once

#include <chrono>
#include <string>

#include "internal/cli/cli.h"
#include "internal/cli/holder.h"

namespace ostrel::cli {

// Each action gets its application through h, so the persistent flags must already be stored in
// h.flags. A failure to build the application is returned as the action's status before its own
// work starts.
errors::Status pullAction(appHolder& h, Command& cmd, bool force);
errors::Status diffAction(appHolder& h, Command& cmd);
errors::Status pushAction(appHolder& h, Command& cmd, bool yes);
errors::Status validateAction(appHolder& h, Command& cmd);
errors::Status healthAction(appHolder& h, Command& cmd, std::chrono::nanoseconds wait, bool noWait,
                            const std::string& verificationId);

}  // namespace ostrel::cli
