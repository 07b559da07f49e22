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

// Files that arrive in pull requests are read in CI: these caps make a file
// crafted to exhaust the stack or memory fail at once with a clear error.
struct ReadOptions {
  // Mappings and sequences nested deeper than this fail (aliases expanded).
  int maxDepth = 200;
  // Total nodes produced, aliases expanded, before the read fails (bounds alias bombs).
  std::size_t maxNodes = 1'000'000;
  // Total bytes of scalar and key text produced, aliases expanded.
  std::size_t maxTextBytes = std::size_t{64} << 20;
  // Nodes copied through anchors and aliases, text counting one node per 64
  // bytes: an alias bomb fails after little work, long before the caps above.
  std::size_t maxAliasNodes = 100'000;
};

// What the reader says of a file refused from its size before it is read (a
// file of more than maxTextBytes holds more text than the reader accepts):
// "yaml: document is too large (more than <maxTextBytes> bytes of text)".
errors::Error TooLarge(const ReadOptions& opts = {});

// Reads every document of a YAML stream into a JSON tree: YAML 1.1 scalars
// (true/false/yes/no/on/off/y/n in lower, capitalised or upper case are
// booleans; "", "~" and null are null; integers and floats are numbers, kept
// as JSON number literals), mapping keys as text, a repeated key refused,
// merge keys ("<<") applied. A document with no content reads as null.
// Errors name the line: yaml: line 3: mapping key "id" already defined at line 1.
// Text in the layout FromJSON writes is read by a faster exact reader that
// gives the same tree; everything else, every error included, is libyaml's.
Result<std::vector<json::Value>> ReadAll(std::string_view src, const ReadOptions& opts = {});

// Converts the first document to JSON text (compact); an empty stream gives "null".
Result<std::string> ToJSON(std::string_view src, const ReadOptions& opts = {});

// Writes a JSON tree as block-style YAML (two-blank indent, sequences not
// indented under their key, literal blocks for multi-line text, long lines
// folded at 80 columns, numbers in shortest round-trip form, negative zero as
// -0.0 so that it keeps its sign, map keys in natural order). Text that would
// read back as another type is quoted.
Result<std::string> FromJSON(const json::Value& v);

// The JSON literal of a number as the writer prints it: an integer literal
// as written; any other number in the shortest form that reads back as the
// same double, unless that form would change the literal's decimal value
// (more digits than a double holds, out of range), which keeps the literal.
std::string FormatNumber(std::string_view literal);

// Whether a plain scalar with this text would read back as something other
// than the same text (a boolean, null, number, date, base-60 number or merge key).
bool ReadsAsNonText(std::string_view s);

// Reads the member key of a document read by ReadAll into out as text: a
// scalar that YAML read as a number or a boolean is taken as its text (an
// unquoted 12345 gives "12345", yes gives "true"); a list or a mapping is the
// reader's type mismatch, kept by r until its Finish.
void TextMember(json::ObjectReader& r, std::string_view key, std::string& out);

// Natural order of mapping keys: character by character, a run of digits by
// its numeric value, a non-letter before a letter.
bool NaturalLess(std::string_view a, std::string_view b);

}  // namespace ostrel::platform::yaml
