/*
 * Renders a sync plan either as one JSON document or as text with a YAML line diff per resource,
 * and builds the push question and the applied outcome. Plan picks planToJSON or writePlanText by
 * mode. In text, each resource goes through yamlLines (JSON form, parsed tree, YAML, lines), then
 * lineDiff, which builds a longest-common-subsequence table and hands the resulting ops to
 * withContext for folding. Text goes through one errWriter, so the first failed write silences the
 * rest and is returned; JSON encodes every resource before anything is written.
 */
#include "internal/render/plan.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "internal/platform/json/json.h"
#include "internal/platform/yaml/yaml.h"

namespace ostrel::render {

namespace json = platform::json;
namespace yaml = platform::yaml;

namespace {

// Shared by the empty text plan and the empty applied outcome, so both read the same.
constexpr std::string_view kNoChanges = "No changes. Local files match the account.\n";

// An empty Resource (std::monostate) means that side has no value; absent sides are skipped in
// both the text and the JSON form.
bool present(const sync::Resource& r) { return !std::holds_alternative<std::monostate>(r); }

// The resource's JSON form; only called for a present value.
errors::Result<std::string> resourceJSON(const sync::Resource& r) {
  // The monostate branch only makes the visit cover every alternative; every other alternative
  // returns its own MarshalJSON result, including its error.
  return std::visit(
      [](const auto& v) -> errors::Result<std::string> {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) {
          return std::string("null");
        } else {
          return v.MarshalJSON();
        }
      },
      r);
}

// YAML is derived from the JSON form, so a MarshalJSON or parse error returns here, and yamlLines
// turns it into one unrenderable line.
errors::Result<std::string> resourceYAML(const sync::Resource& r) {
  OSTREL_TRY_ASSIGN(const auto js, resourceJSON(r));
  OSTREL_TRY_ASSIGN(const auto tree, json::Parse(js));
  return yaml::FromJSON(tree);
}

// Joins category and key with a slash and sanitises the whole label, so controls in either part
// cannot reach the terminal and the label stays on one line.
std::string label(const domain::Ref& ref) {
  // The key may have come from the service: keep control sequences out.
  return Plain(ref.Category + "/" + ref.Key);
}

}  // namespace

// ---- JSON ----

errors::Status planToJSON(Stream& w, const sync::Plan& plan) {
  // A resource without a JSON form makes the whole document fail before
  // anything is written, so encode every value first.
  struct entryJSON {
    // Points into plan.Entries, so these lists must not outlive the plan.
    const domain::Ref* ref;
    // An empty optional means that side had no value, and its key is then left out of the entry
    // object.
    std::optional<std::string> oldJSON;
    std::optional<std::string> newJSON;
  };
  std::vector<entryJSON> added, changed, removed;
  for (const auto& e : plan.Entries) {
    // Each entry is sorted into one of three lists, and each list keeps plan order.
    std::vector<entryJSON>* list = e.Op == sync::Op::Add ? &added : e.Op == sync::Op::Change ? &changed : &removed;
    entryJSON out{&e.Ref, std::nullopt, std::nullopt};
    // Each pair ties one side's value to the optional it fills, so old and new share one loop.
    for (auto [value, slot] : {std::pair{&e.Old, &out.oldJSON}, std::pair{&e.New, &out.newJSON}}) {
      if (!present(*value)) continue;
      // A failed encoding returns at once, before writeJSON is reached, so nothing is written.
      OSTREL_TRY_ASSIGN(*slot, resourceJSON(*value));
    }
    list->push_back(std::move(out));
  }

  // old and new are JSON text already encoded above and are spliced in raw; category and key go
  // through the writer's string escaping.
  auto writeList = [](json::Writer& j, std::string_view key, const std::vector<entryJSON>& list) {
    j.Key(key).BeginArray();
    for (const auto& e : list) {
      j.BeginObject();
      j.Key("category").String(e.ref->Category);
      j.Key("key").String(e.ref->Key);
      if (e.oldJSON) j.Key("old").RawValue(std::string_view(*e.oldJSON));
      if (e.newJSON) j.Key("new").RawValue(std::string_view(*e.newJSON));
      j.EndObject();
    }
    j.EndArray();
  };
  // The top-level keys are in sorted order, and every list is written even when empty, so an empty
  // plan gives three empty arrays.
  return writeJSON(w, [&](json::Writer& j) {
    j.BeginObject();
    writeList(j, "added", added);
    writeList(j, "changed", changed);
    writeList(j, "removed", removed);
    j.EndObject();
  });
}

// ---- text ----

std::vector<std::string> yamlLines(const sync::Resource& r) {
  // A missing value gives no lines, so an add or delete without a value shows only its label.
  if (!present(r)) return {};
  auto text = resourceYAML(r);
  // The error is embedded as a single line instead of failing the whole text plan.
  if (!text) return {errors::Sprintf("<unrenderable: %v>", text.error())};
  // Trailing line feeds are cut first so the split does not end with an empty line; a text made
  // only of line feeds still yields one empty line.
  std::string_view s = *text;
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  std::vector<std::string> lines;
  // Each pass takes the text up to the next line feed. The last piece has none and ends the loop,
  // so "a\nb" gives two lines.
  for (;;) {
    auto nl = s.find('\n');
    lines.emplace_back(s.substr(0, nl));
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return lines;
}

// Both sides go through yamlLines, so an absent side becomes an empty list and the diff shows the
// other side as all additions or all removals.
std::vector<std::string> yamlFieldDiff(const sync::Resource& oldValue, const sync::Resource& newValue) {
  return lineDiff(yamlLines(oldValue), yamlLines(newValue));
}

std::vector<std::string> lineDiff(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::size_t n = a.size(), m = b.size();
  // n * m is tested as n > cap / m to avoid overflow. With a cap of 4,194,304, 2,048 × 2,048 lines
  // still build the table, while 2,049 × 2,048 lists both sides whole without context folding. An
  // empty side skips the test.
  if (n > 0 && m > 0 && n > kLineDiffCellCap / m) {
    // Too large for the table: list both sides whole.
    std::vector<std::string> out;
    out.reserve(n + m);
    for (const auto& l : a) out.push_back("- " + l);
    for (const auto& l : b) out.push_back("+ " + l);
    return out;
  }

  // lcs[i][j]: length of the longest common subsequence of a[i:] and b[j:].
  const std::size_t cols = m + 1;
  // A row-major (n+1) × (m+1) table whose last row and column stay zero as the base case; a cell's
  // value is at most min(n, m).
  std::vector<std::uint32_t> lcs((n + 1) * cols, 0);
  auto cell = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return lcs[i * cols + j]; };
  // The table is filled from the bottom-right, so cell(i+1, j+1), cell(i+1, j) and cell(i, j+1)
  // are ready when cell(i, j) is computed; the i-- > 0 form counts an unsigned index down to zero.
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      cell(i, j) = a[i] == b[j] ? cell(i + 1, j + 1) + 1 : std::max(cell(i + 1, j), cell(i, j + 1));
    }
  }

  std::vector<diffOp> ops;
  ops.reserve(n + m);
  std::size_t i = 0, j = 0;
  // Walks forward from (0, 0). Equal lines are always taken as an unchanged pair, which never
  // shortens the common subsequence. Otherwise the walk steps toward the neighbour with the longer
  // remaining common subsequence.
  while (i < n && j < m) {
    if (a[i] == b[j]) {
      ops.push_back({" ", a[i]});
      ++i;
      ++j;
    } else if (cell(i, j + 1) > cell(i + 1, j)) {
      ops.push_back({"+", b[j++]});
    } else {
      // On a tie the old line goes first, so a replaced line reads "-" then "+".
      ops.push_back({"-", a[i++]});
    }
  }
  // Once one side runs out, the rest of the old side is listed as removals, then the rest of the
  // new side as additions.
  for (; i < n; ++i) ops.push_back({"-", a[i]});
  for (; j < m; ++j) ops.push_back({"+", b[j]});
  return withContext(ops);
}

std::vector<std::string> withContext(const std::vector<diffOp>& ops) {
  constexpr std::size_t kContext = 3;
  // The first pass marks every changed op and up to three ops on each side of it; if nothing
  // changed, the diff is empty.
  std::vector<bool> marked(ops.size(), false);
  bool changed = false;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].marker == " ") continue;
    changed = true;
    // from and to clamp the window to the ops, so a change at index 1 marks from index 0, and one
    // at the last index marks up to the end.
    const std::size_t from = i > kContext ? i - kContext : 0;
    const std::size_t to = std::min(ops.size() - 1, i + kContext);
    for (std::size_t k = from; k <= to; ++k) marked[k] = true;
  }
  if (!changed) return {};

  std::vector<std::string> out;
  // The second pass prints the marked ops and folds each run of unmarked ones into a single "..."
  // where the run starts; the test on marked[i - 1] (or i == 0) fires once per run. With seven
  // unchanged lines between changes at ops 0–1 and 9–10, ops 0–4 and 6–10 are marked, so only op 5
  // becomes "...".
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (marked[i]) {
      out.push_back(ops[i].marker + " " + ops[i].text);
    } else if (i == 0 || marked[i - 1]) {
      out.emplace_back("...");
    }
  }
  return out;
}

// Each entry gets a marker line and indented YAML lines. A Change is shown as a diff, and only
// when its old value is present, so a change with identical content or without the old value shows
// only its label.
errors::Status writePlanText(Stream& w, const sync::Plan& plan) {
  errWriter ew(w);
  // An empty plan prints just the no-changes line, without the Plan summary.
  if (plan.Entries.empty()) {
    ew.Write(kNoChanges);
    return ew.status();
  }
  // Each body line is prefixed and written on its own. After a failure the errWriter drops every
  // later write, so the loops keep running but nothing more reaches the stream.
  auto writeLines = [&](std::string_view prefix, const std::vector<std::string>& lines) {
    for (const auto& l : lines) {
      std::string line(prefix);
      line += l;
      line += '\n';
      ew.Write(line);
    }
  };
  for (const auto& e : plan.Entries) {
    switch (e.Op) {
      case sync::Op::Add:
        ew.Write("  + " + label(e.Ref) + "\n");
        writeLines("      + ", yamlLines(e.New));
        break;
      case sync::Op::Change:
        ew.Write("  ~ " + label(e.Ref) + "\n");
        // Diff lines already start with their marker and a blank, so the six-blank prefix aligns
        // them with the "      + " and "      - " bodies of adds and deletes.
        if (present(e.Old)) writeLines("      ", yamlFieldDiff(e.Old, e.New));
        break;
      case sync::Op::Delete:
        ew.Write("  - " + label(e.Ref) + "\n");
        writeLines("      - ", yamlLines(e.Old));
        break;
    }
  }
  const auto c = plan.Counts();
  // The summary follows a blank line and gives the plan's counts, including changes whose body
  // turned out empty.
  ew.Write(errors::Sprintf("\nPlan: %d to add, %d to change, %d to delete.\n", c.Add, c.Change, c.Delete));
  return ew.status();
}

errors::Status Plan(Stream& w, OutputMode mode, const sync::Plan& plan) {
  // Any mode other than JSON gets text.
  if (mode == OutputMode::JSON) return planToJSON(w, plan);
  return writePlanText(w, plan);
}

// ---- outcome and question ----

errors::Status Applied(Stream& w, OutputMode mode, const sync::Plan& plan) {
  // JSON always reports all three counts, with applied false only for an empty plan, and returns
  // its write error.
  const auto c = plan.Counts();
  if (mode == OutputMode::JSON) {
    return writeJSON(w, [&](json::Writer& j) {
      j.BeginObject();
      j.Key("added").Int(c.Add);
      j.Key("applied").Bool(!plan.Empty());
      j.Key("changed").Int(c.Change);
      j.Key("deleted").Int(c.Delete);
      j.EndObject();
    });
  }
  // The text outcome is a single write whose Status is discarded, so the call returns success
  // either way.
  if (plan.Empty()) {
    (void)w.Write(kNoChanges);
  } else {
    (void)w.Write(errors::Sprintf("Applied: %d added, %d changed, %d deleted.\n", c.Add, c.Change, c.Delete));
  }
  return {};
}

// Only the three known category names are singularised; any other is returned as given, so one
// deleted "policies" reads "1 policies".
std::string singular(std::string_view category) {
  if (category == "boundaries") return "boundary";
  if (category == "taints") return "taint";
  if (category == "variables") return "variable";
  return std::string(category);
}

// Counts deletions per category. std::map iterates in key order, so "boundaries" comes before
// "variables" whatever the plan order. The result is empty when nothing is deleted.
std::string deletedCategories(const sync::Plan& plan) {
  std::map<std::string, int> counts;  // byte-wise order
  for (const auto& e : plan.Entries) {
    if (e.Op == sync::Op::Delete) ++counts[e.Ref.Category];
  }
  std::string out;
  for (const auto& [category, n] : counts) {
    if (!out.empty()) out += ", ";
    out += count(n, singular(category), category);
  }
  return out;
}

// An empty list gives an empty string. With n phrases, the last separator is " and " and the ones
// before it are ", ".
std::string joinAnd(const std::vector<std::string>& phrases) {
  if (phrases.empty()) return {};
  std::string out = phrases.front();
  for (std::size_t i = 1; i < phrases.size(); ++i) {
    out += i + 1 == phrases.size() ? " and " : ", ";
    out += phrases[i];
  }
  return out;
}

// Only nonzero counts add a phrase, and the deletion phrase also lists its categories; with none,
// the question asks about "this plan". Two adds, one change and three deletes give "Apply 2
// additions, 1 change and 3 deletions (1 boundary, 2 variables)?".
std::string PushPrompt(const sync::Plan& plan) {
  const auto c = plan.Counts();
  std::vector<std::string> phrases;
  if (c.Add > 0) phrases.push_back(count(c.Add, "addition", "additions"));
  if (c.Change > 0) phrases.push_back(count(c.Change, "change", "changes"));
  if (c.Delete > 0) {
    phrases.push_back(count(c.Delete, "deletion", "deletions") + " (" + deletedCategories(plan) + ")");
  }
  if (phrases.empty()) return "\nApply this plan? [y/N]: ";
  return "\nApply " + joinAnd(phrases) + "? [y/N]: ";
}

}  // namespace ostrel::render
