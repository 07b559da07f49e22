// The actions of `boundaries schema` and `boundaries skill`, after the
// commands' own flag checks and once the application is built.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/cli/cli.h"
#include "internal/config/output_mode.h"
#include "internal/schema/schema.h"
#include "internal/skill/skill.h"

namespace ostrel::cli {

// Reads the schema in format ("cedar" or "json") and prints it on standard
// output; in text mode the note about what the schema leaves out follows on
// standard error, and its write error is the result.
errors::Status schemaAction(Command& cmd, const schema::Service& svc, config::OutputMode outputMode,
                            const std::string& format);

using SkillInstaller = std::function<errors::Result<skill::InstallResult>(
    const platform::context::Context&, const std::string& dir, skill::Source&, bool force)>;

// Installs the skill into the working directory resolved from the raw --dir
// value (then OSTREL_DIR, then "."). A .gitignore that could not be updated
// is a warning on standard error, not a failure; the outcome goes to
// standard output.
errors::Status skillAction(Command& cmd, skill::Source& source, config::OutputMode outputMode, std::string_view rawDir,
                           bool force);
errors::Status skillAction(Command& cmd, skill::Source& source, config::OutputMode outputMode, std::string_view rawDir,
                           bool force, const SkillInstaller& install);

}  // namespace ostrel::cli
