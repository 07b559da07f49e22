/*
 * Runs the tester over the given paths, renders the report on the command's output, and fails with
 * ErrTestFailures when the summary is not OK.
 */
#include "internal/cli/test_command.h"

#include "internal/render/testreport.h"

namespace ostrel::cli {

errors::Status testAction(Command& cmd, tester::Tester& t, config::OutputMode outputMode, const Args& paths) {
  OSTREL_TRY_ASSIGN(const auto report, t.Run(cmd.Context(), paths));
  OSTREL_TRY(render::TestReport(cmd.Out(), outputMode, report));
  if (!report.Summary.OK()) return errors::Fail(ErrTestFailures);
  return {};
}

}  // namespace ostrel::cli
