// The Markdown help pages compiled into the program (help/*.md).
#pragma once

#include <optional>
#include <string_view>

namespace ostrel::cli {

// The page help/<key>.md, or nullopt.
std::optional<std::string_view> embeddedPage(std::string_view key);

}  // namespace ostrel::cli
