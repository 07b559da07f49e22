#include "internal/cli/test_command.h"

#include "internal/render/testreport.h"

namespace ostrel::cli {

errors::Status testAction(Command& cmd, tester::Tester& t, config::OutputMode outputMode, const Args& paths) {
  auto report = t.Run(cmd.Context(), paths);
  if (!report) return errors::Fail(report.error());
  if (auto st = render::TestReport(cmd.Out(), outputMode, *report); !st) return st;
  if (!report->Summary.OK()) return errors::Fail(ErrTestFailures);
  return {};
}

}  // namespace ostrel::cli
