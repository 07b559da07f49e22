// A small exact reader for the layout that FromJSON writes, tried before
// libyaml: block mappings and sequences, plain, quoted and literal scalars,
// [] and {}. It never reports an error of its own.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "internal/platform/json/json.h"
#include "internal/platform/yaml/yaml.h"

namespace ostrel::platform::yaml::detail {

// The documents of src exactly as the libyaml reader would give them, or
// nullopt when src holds anything this reader is not sure of (comments,
// anchors, tags, flow collections, markers, tabs, carriage returns, control
// characters, invalid UTF-8, duplicate or merge keys, a tree near the caps of
// opts, ...), which the caller then hands whole to libyaml.
std::optional<std::vector<json::Value>> ReadFast(std::string_view src, const ReadOptions& opts);

// The libyaml reader alone: ReadAll without the fast reader in front.
Result<std::vector<json::Value>> ReadWithLibyaml(std::string_view src, const ReadOptions& opts);

}  // namespace ostrel::platform::yaml::detail
