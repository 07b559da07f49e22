// Plans as text with YAML line diffs or as one JSON document, the push
// question, and the outcome of an applied push.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/render/output.h"
#include "internal/sync/sync.h"

namespace ostrel::render {

// Every entry that the account would gain, change or lose. Entries with an
// op other than add, change and delete are left out everywhere.
errors::Status Plan(Stream& w, OutputMode mode, const sync::Plan& plan);

// The outcome of an applied push; in text mode a failed write is not reported.
errors::Status Applied(Stream& w, OutputMode mode, const sync::Plan& plan);

// The approval question: starts with a line feed, ends with "? [y/N]: ".
std::string PushPrompt(const sync::Plan& plan);

// ---- building blocks, exposed for tests ----

// One line of a line diff: marker " " (in both), "-" (old only) or "+" (new only).
struct diffOp {
  std::string marker;
  std::string text;
};

errors::Status planToJSON(Stream& w, const sync::Plan& plan);
errors::Status writePlanText(Stream& w, const sync::Plan& plan);

// The resource's YAML as a pull writes it, split into lines; no lines for
// nothing; one "<unrenderable: ...>" line when it has no YAML form.
std::vector<std::string> yamlLines(const sync::Resource& r);

std::vector<std::string> yamlFieldDiff(const sync::Resource& oldValue, const sync::Resource& newValue);

// Printable diff lines ("- x", "+ y", "  z", "...") with three lines of
// context around each change; no lines when nothing changed.
std::vector<std::string> lineDiff(const std::vector<std::string>& a, const std::vector<std::string>& b);
std::vector<std::string> withContext(const std::vector<diffOp>& ops);

// "1 boundary, 2 variables": the categories that lose resources.
std::string deletedCategories(const sync::Plan& plan);
std::string singular(std::string_view category);

// "a", "a and b", "a, b and c". Needs at least one phrase.
std::string joinAnd(const std::vector<std::string>& phrases);

// The product of the line counts above which a diff lists old and new lines
// whole instead of building its table.
inline constexpr std::size_t kLineDiffCellCap = 4'194'304;

}  // namespace ostrel::render
