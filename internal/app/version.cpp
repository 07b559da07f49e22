/*
 * Defines buildVersion from OSTRELCTL_VERSION; compilation stops when the build does not define
 * it.
 */
#include <string_view>

#include "internal/app/app.h"

#ifndef OSTRELCTL_VERSION
#error "OSTRELCTL_VERSION must be defined by the build"
#endif

namespace ostrel::app {

extern const std::string_view buildVersion = OSTRELCTL_VERSION;

}  // namespace ostrel::app
