// The failure report: the only place where an error becomes an exit code and
// a message on standard error. Every decision is made by the error values an
// error wraps (searched through the whole wrap chain), never by its text;
// the one exception is the removal of a leading component prefix.
#pragma once

#include <string>
#include <string_view>

#include "internal/cli/cli.h"
#include "internal/config/output_mode.h"
#include "internal/errors/errors.h"
#include "internal/render/output.h"

namespace ostrel::main {

// 0 for no error; else the first row of the exit-code table whose value the
// error wraps (rows tested by code, 2 to 9); 1 when none matches.
int exitCode(const errors::Error& err);

// Whether the command has already rendered this outcome (nothing is printed).
bool silent(const errors::Error& err);

// The one-line message shown for an error.
std::string userFacing(const errors::Error& err);

// The hint text, or empty.
std::string errorHint(const errors::Error& err);

// Removes the first component prefix ("bff: ", "store: ", ...) the text begins with, once.
std::string stripPackagePrefixes(std::string_view text);

// The foreign cause beneath the client's own error values, or a null error.
errors::Error deepestForeign(const errors::Error& err);
// Its text without a component prefix; empty when there is none.
std::string transportCause(const errors::Error& err);

// Writes the failure report (text lines or one JSON document); write errors are ignored.
void writeError(render::Stream& w, config::OutputMode mode, const errors::Error& err, int code, bool diagnostics);
void writeJSONError(render::Stream& w, const errors::Error& err, int code, bool diagnostics);

// The output mode and the detail switch for the report, read from the raw
// flag values so that they work when the settings did not load.
config::OutputMode resolveOutput(const cli::Command& root);
bool diagnosticsRequested(const cli::Command& root);

}  // namespace ostrel::main
