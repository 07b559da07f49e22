// The test runner's report: PASS or FAIL per case under its suite, the
// warnings first and the totals last; or the whole report as one document.
#pragma once

#include <string>
#include <string_view>

#include "internal/errors/errors.h"
#include "internal/render/output.h"
#include "internal/tester/tester.h"

namespace ostrel::render {

errors::Status TestReport(Stream& w, OutputMode mode, const tester::Report& report);

// "3 passed, 1 failed, 4 cases in 2 suites (1 request)."
std::string testSummaryLine(const tester::Summary& s);

}  // namespace ostrel::render
