// The outcome of `update`: replaced (with a verified signature or by
// checksum only), an update available, or already current.
#pragma once

#include <string_view>

#include "internal/errors/errors.h"
#include "internal/render/output.h"
#include "internal/selfupdate/selfupdate.h"

namespace ostrel::render {

// One line of text, or the status record as the whole JSON document; the write's error is returned.
errors::Status UpdateStatus(Stream& w, OutputMode mode, const selfupdate::Status& s);

}  // namespace ostrel::render
