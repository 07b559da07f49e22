// The version line and the fixed outcome lines of pull and push.
#pragma once

#include <string_view>

#include "internal/errors/errors.h"
#include "internal/render/output.h"

namespace ostrel::render {

// The version text and a line feed, or {"version": ...}; the write's error is returned.
errors::Status Version(Stream& w, OutputMode mode, std::string_view version);

// Fixed outcome lines; in text mode a failed write is not reported.
errors::Status Pulled(Stream& w, OutputMode mode);
errors::Status PullCanceled(Stream& w, OutputMode mode);
errors::Status Canceled(Stream& w, OutputMode mode);

}  // namespace ostrel::render
