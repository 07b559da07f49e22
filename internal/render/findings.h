// The service's judgement of the local files: validation findings, the
// outcome of a verification run, and the rejection of a request with its
// details (written by the entry point in place of its failure line).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/bff/errors/errors.h"
#include "internal/domain/domain.h"
#include "internal/errors/errors.h"
#include "internal/render/output.h"

namespace ostrel::render {

errors::Status Validate(Stream& w, OutputMode mode, const domain::ValidateResult& r);
errors::Status Health(Stream& w, OutputMode mode, const domain::HealthResult& r);

// In text mode write failures are ignored; the JSON document's write error is returned.
errors::Status ValidationError(Stream& w, OutputMode mode, const bff::ValidationError& e, int exitCode);

// ---- building blocks, exposed for tests ----

errors::Status writeValidateText(Stream& w, const domain::ValidateResult& r);
errors::Status healthJSON(Stream& w, const domain::HealthResult& r);
errors::Status writeHealthText(Stream& w, const domain::HealthResult& r);
void writeFindings(errWriter& ew, const std::vector<domain::Finding>& findings);

// "name / rule", "id / rule", "name", or "" when neither name nor id is there.
std::string boundaryLabel(std::string_view id, std::string_view name, std::string_view ruleID);

// "12 boundaries, 1 taint, 2 variables"; zero counts are left out.
std::string checkedSummary(int boundaries, int taints, int variables);

// "1 error, 2 warning" or "no severities reported".
std::string severitySummary(const std::map<std::string, int>& counts);

// Where a rejection detail points: "boundaries/b-1 severity (rules[0].code)".
std::string detailLocation(const bff::ErrorDetail& d);

// The elapsed time in whole seconds, a half second rounded away from zero.
std::int64_t roundedSeconds(std::chrono::nanoseconds d);

}  // namespace ostrel::render
