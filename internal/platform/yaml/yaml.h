// YAML on libyaml's event API: a reader into JSON trees with YAML 1.1 scalar
// resolution, duplicate-key refusal, document counting and caps against
// crafted input; and a writer of block-style YAML from JSON.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/platform/json/json.h"

namespace ostrel::platform::yaml {

using errors::Result;

struct ReadOptions {
  // Mappings and sequences nested deeper than this fail.
  int maxDepth = 200;
  // Total nodes produced, aliases expanded, before the read fails (bounds alias bombs).
  std::size_t maxNodes = 1'000'000;
};

// Reads every document of a YAML stream into a JSON tree: YAML 1.1 scalars
// (true/false/yes/no/on/off/y/n in lower, capitalised or upper case are
// booleans; "", "~" and null are null; integers and floats are numbers, kept
// as JSON number literals), mapping keys as text, a repeated key refused.
// A document with no content reads as null. Errors name the line.
Result<std::vector<json::Value>> ReadAll(std::string_view src, const ReadOptions& opts = {});

// The number of documents whose content is not null; a syntax error is returned.
Result<int> CountNonNullDocuments(std::string_view src, const ReadOptions& opts = {});

// Converts the first document to JSON text (compact); an empty stream gives "null".
Result<std::string> ToJSON(std::string_view src, const ReadOptions& opts = {});

// Writes a JSON tree as block-style YAML (two-blank indent, sequences not
// indented under their key, literal blocks for multi-line text, long lines
// folded at 80 columns, numbers in shortest round-trip form, map keys in
// natural order).
Result<std::string> FromJSON(const json::Value& v);

}  // namespace ostrel::platform::yaml
