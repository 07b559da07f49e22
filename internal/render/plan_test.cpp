/*
 * Tests the plan renderers through their exposed building blocks and through Plan, Applied and
 * PushPrompt, comparing exact text. Small builders make boundaries, taints, param variables,
 * entries and plans, and planText renders a plan as text into a StringStream after checking that
 * the call succeeded. The cases cover the YAML form of each resource, line diffs with their
 * context folding and table limit, the text plan's labels and bodies, the JSON document, the push
 * question and the applied outcome.
 */
#include "internal/render/plan.h"
#include "internal/render/render_testing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::render {
namespace {

using Lines = std::vector<std::string>;

// Every boundary built here shares its name pattern, enabled flag, severity and enforcement, so
// two boundaries with the same id differ only in their single rule.
entities::Boundary boundary(std::string id, std::string rule) {
  entities::Boundary b;
  b.ID = id;
  b.Name = "Name of " + id;
  b.Enabled = true;
  b.Severity = "HIGH";
  b.Enforcement = "PREVENT";
  b.Rules = {{std::move(rule)}};
  return b;
}

// With an empty name the taint's YAML has no name line, as the pii case shows, so tests use "" for
// a minimal body.
entities::Taint taint(std::string id, std::string name) {
  entities::Taint t;
  t.ID = std::move(id);
  t.Name = std::move(name);
  return t;
}

// Kind "param" with type "number" has a JSON form; the value is stored as text and appears
// unquoted, keeping its written form, so 1.50 stays 1.50.
entities::Variable param(std::string name, std::string value) {
  entities::Variable v;
  v.Name = std::move(name);
  v.Kind = "param";
  v.Data.Type = "number";
  v.Data.Value = std::move(value);
  return v;
}

// Builds the Ref from category and key; pass {} for a side that has no value.
sync::PlanEntry entry(std::string category, std::string key, sync::Op op, sync::Resource oldValue,
                      sync::Resource newValue) {
  return {domain::Ref{std::move(category), std::move(key)}, std::move(op), std::move(oldValue), std::move(newValue)};
}

// BaseVersion is set only to complete the plan; no expectation in these tests reads it.
sync::Plan planOf(std::vector<sync::PlanEntry> entries) {
  sync::Plan p;
  p.BaseVersion = "rev-1";
  p.Entries = std::move(entries);
  return p;
}

// A failed Status is recorded as a test failure, but the captured text is still returned for
// comparison.
std::string planText(const sync::Plan& p) {
  StringStream s;
  auto st = Plan(s, OutputMode::Text, p);
  EXPECT_TRUE(st.has_value());
  return s.str();
}

// ---- the YAML of a resource ----

TEST(YamlLines, ResourcesShowAsTheirPulledFiles) {
  // The YAML sorts keys and writes the multi-line rule code as a literal block. This rule ends
  // with a line feed, so it keeps the plain "|" marker; the text-plan test's rule has no final
  // line feed and shows "|-".
  entities::Boundary b;
  b.ID = "no-exfil";
  b.Name = "No data exfiltration";
  b.Description = "Stops agents sending sensitive data to external destinations.";
  b.Enabled = true;
  b.Severity = "HIGH";
  b.Enforcement = "PREVENT";
  b.Rules = {{"@id(\"block-external-send\")\n"
              "forbid (actingPrincipal, forPrincipal, action == Action::\"execute_tool\", resource)\n"
              "when {\n"
              "    taints.before.contains(Taint::\"sensitive-data\") &&\n"
              "    !context.untrustedOutboundDomains.isEmpty()\n"
              "};\n"}};
  EXPECT_EQ(yamlLines(b), (Lines{
                              "description: Stops agents sending sensitive data to external destinations.",
                              "enabled: true",
                              "enforcement: PREVENT",
                              "id: no-exfil",
                              "name: No data exfiltration",
                              "severity: HIGH",
                              "vorlinRules:",
                              "- code: |",
                              "    @id(\"block-external-send\")",
                              "    forbid (actingPrincipal, forPrincipal, action == Action::\"execute_tool\", resource)",
                              "    when {",
                              "        taints.before.contains(Taint::\"sensitive-data\") &&",
                              "        !context.untrustedOutboundDomains.isEmpty()",
                              "    };",
                          }));

  // Nested data is indented by two blanks under its key.
  EXPECT_EQ(yamlLines(param("max_attachment_mb", "25")),
            (Lines{"data:", "  type: number", "  value: 25", "kind: param", "name: max_attachment_mb"}));
  EXPECT_EQ(yamlLines(taint("pii", "")), (Lines{"enabled: false", "id: pii"}));
  // A Resource with no value gives no lines.
  EXPECT_EQ(yamlLines(sync::Resource{}), Lines{});
}

// Kind matching is case-sensitive, so "List" fails MarshalJSON, and its error text becomes the
// single unrenderable line.
TEST(YamlLines, AVariableWithoutJSONFormIsOneUnrenderableLine) {
  entities::Variable v = param("limit", "1");
  v.Kind = "List";
  EXPECT_EQ(yamlLines(v), (Lines{"<unrenderable: entities: unsupported variable kind \"List\" (want \"list\" or "
                                 "\"param\")>"}));
}

// ---- line diffs ----

Lines numbered(const std::string& prefix, int n) {
  // Gives prefix0 through prefix(n-1); used for the long inputs and the table limit.
  Lines out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// Old and new line lists with the exact printable diff expected for them.
struct DiffCase {
  const char* name;
  Lines a, b;
  Lines want;
};

// The ten-line inputs change only the first or only the last line, so folding shows on one side
// only.
TEST(LineDiff, ContextAndOrdering) {
  Lines ten = numbered("l", 10);
  Lines firstChanged = ten;
  firstChanged[0] = "L0";
  Lines lastChanged = ten;
  lastChanged[9] = "L9";

  // In the tie case (a,b,a,b against b,a,b,a), removing or skipping first both keep three common
  // lines, so the tie removes the leading a rather than adding a leading b. In the braces case the
  // first "{" is four ops before the change, so it folds into "...".
  const DiffCase cases[] = {
      {"identical lines give nothing", {"a", "b"}, {"a", "b"}, {}},
      {"both empty give nothing", {}, {}, {}},
      {"inserted before an unchanged line", {"x"}, {"n", "x"}, {"+ n", "  x"}},
      {"replaced line: minus before plus", {"x"}, {"y"}, {"- x", "+ y"}},
      {"everything added", {}, {"x", "y"}, {"+ x", "+ y"}},
      {"everything removed", {"x", "y"}, {}, {"- x", "- y"}},
      {"six unchanged lines between changes are all shown",
       {"c1", "u1", "u2", "u3", "u4", "u5", "u6", "c2"},
       {"C1", "u1", "u2", "u3", "u4", "u5", "u6", "C2"},
       {"- c1", "+ C1", "  u1", "  u2", "  u3", "  u4", "  u5", "  u6", "- c2", "+ C2"}},
      {"seven unchanged lines between changes fold the middle one",
       {"c1", "u1", "u2", "u3", "u4", "u5", "u6", "u7", "c2"},
       {"C1", "u1", "u2", "u3", "u4", "u5", "u6", "u7", "C2"},
       {"- c1", "+ C1", "  u1", "  u2", "  u3", "...", "  u5", "  u6", "  u7", "- c2", "+ C2"}},
      {"change of the first line", ten, firstChanged, {"- l0", "+ L0", "  l1", "  l2", "  l3", "..."}},
      {"change of the last line", ten, lastChanged, {"...", "  l6", "  l7", "  l8", "- l9", "+ L9"}},
      {"repeated line removed from the end", {"x", "x", "x"}, {"x", "x"}, {"  x", "  x", "- x"}},
      {"repeated lines: a tie removes the old line first",
       {"a", "b", "a", "b"},
       {"b", "a", "b", "a"},
       {"- a", "  b", "  a", "  b", "+ a"}},
      {"repeated braces around a changed line",
       {"{", "x", "}", "{", "y", "}"},
       {"{", "x", "}", "{", "z", "}"},
       {"...", "  x", "  }", "  {", "- y", "+ z", "  }"}},
  };
  // c.name labels which case failed.
  for (const auto& c : cases) {
    EXPECT_EQ(lineDiff(c.a, c.b), c.want) << c.name;
  }
}

// Crossing the cap in either order: 2,049 > 4,194,304 / 2,048 = 2,048, and 2,048 > 4,194,304 /
// 2,049, which integer division makes 2,047.
TEST(LineDiff, TableLimit) {
  // 2,048 × 2,048 lines is exactly the limit: still diffed with context.
  Lines a = numbered("line ", 2048);
  Lines b = a;
  // A single change in the middle gives three lines of context on each side and a fold at both
  // ends.
  b[1000] = "changed";
  EXPECT_EQ(lineDiff(a, b),
            (Lines{"...", "  line 997", "  line 998", "  line 999", "- line 1000", "+ changed", "  line 1001",
                   "  line 1002", "  line 1003", "..."}));

  // One line more: old and new are listed whole, without folding.
  Lines longer = numbered("line ", 2049);
  Lines got = lineDiff(longer, a);
  // The whole listing gives every old line as "- " and then every new line as "+ ", even the 2,048
  // lines the two sides share.
  ASSERT_EQ(got.size(), 2049u + 2048u);
  for (std::size_t i = 0; i < 2049; ++i) ASSERT_EQ(got[i], "- line " + std::to_string(i));
  for (std::size_t i = 0; i < 2048; ++i) ASSERT_EQ(got[2049 + i], "+ line " + std::to_string(i));
  // With the sides swapped, the 2,048-line list is the old side, so the listing starts by removing
  // its first line.
  EXPECT_EQ(lineDiff(a, longer).front(), "- line 0");
}

// Unchanged ops alone, or no ops at all, give no lines.
TEST(WithContext, NoChangeGivesNoLines) {
  EXPECT_EQ(withContext({{" ", "a"}, {" ", "b"}}), Lines{});
  EXPECT_EQ(withContext({}), Lines{});
}

// ---- the plan as text ----

TEST(PlanText, AddedChangedAndRemovedResources) {
  // The two rules differ only in their second line, so the change shows just that line as - and +,
  // after the three YAML lines before it, with everything earlier folded.
  auto oldB = boundary("no-exfil", "forbid (principal, action, resource)\nwhen { context.a };");
  auto newB = boundary("no-exfil", "forbid (principal, action, resource)\nwhen { context.b };");
  // Entries print in plan order, not grouped by op; the delete and add bodies show every YAML line
  // with their op's marker.
  auto p = planOf({
      entry("boundaries", "no-exfil", sync::Op::Change, oldB, newB),
      entry("taints", "pii", sync::Op::Delete, taint("pii", "PII"), {}),
      entry("variables", "max_attachment_mb", sync::Op::Add, {}, param("max_attachment_mb", "25")),
  });
  EXPECT_EQ(planText(p),
            "  ~ boundaries/no-exfil\n"
            "      ...\n"
            "        vorlinRules:\n"
            "        - code: |-\n"
            "            forbid (principal, action, resource)\n"
            "      -     when { context.a };\n"
            "      +     when { context.b };\n"
            "  - taints/pii\n"
            "      - enabled: false\n"
            "      - id: pii\n"
            "      - name: PII\n"
            "  + variables/max_attachment_mb\n"
            "      + data:\n"
            "      +   type: number\n"
            "      +   value: 25\n"
            "      + kind: param\n"
            "      + name: max_attachment_mb\n"
            "\n"
            "Plan: 1 to add, 1 to change, 1 to delete.\n");
}

// Adding a description puts a new line at the top of the sorted YAML, so the diff starts with +
// and folds everything after three lines of context.
TEST(PlanText, ChangeAtTheStartOfAFile) {
  auto oldB = boundary("b-1", "permit (principal, action, resource);");
  auto newB = oldB;
  newB.Description = "Added";
  EXPECT_EQ(planText(planOf({entry("boundaries", "b-1", sync::Op::Change, oldB, newB)})),
            "  ~ boundaries/b-1\n"
            "      + description: Added\n"
            "        enabled: true\n"
            "        enforcement: PREVENT\n"
            "        id: b-1\n"
            "      ...\n"
            "\n"
            "Plan: 0 to add, 1 to change, 0 to delete.\n");
}

struct PlanTextCase {
  const char* name;
  sync::Plan plan;
  std::string want;
};

// Each case ends with only the label. An identical change gives no diff lines, a change with an
// absent old side skips the diff, and an add or delete without a value has no YAML. The empty plan
// prints the no-changes line with no summary.
TEST(PlanText, EntriesThatShowOnlyTheirLabel) {
  auto b = boundary("b-1", "permit (principal, action, resource);");
  const PlanTextCase cases[] = {
      {"empty plan", planOf({}), "No changes. Local files match the account.\n"},
      {"change with identical content",
       planOf({entry("boundaries", "b-1", sync::Op::Change, b, b)}),
       "  ~ boundaries/b-1\n\nPlan: 0 to add, 1 to change, 0 to delete.\n"},
      {"change without the account's content",
       planOf({entry("boundaries", "b-1", sync::Op::Change, {}, b)}),
       "  ~ boundaries/b-1\n\nPlan: 0 to add, 1 to change, 0 to delete.\n"},
      {"add without a value",
       planOf({entry("taints", "t", sync::Op::Add, {}, {})}),
       "  + taints/t\n\nPlan: 1 to add, 0 to change, 0 to delete.\n"},
      {"delete without a value",
       planOf({entry("variables", "v", sync::Op::Delete, {}, {})}),
       "  - variables/v\n\nPlan: 0 to add, 0 to change, 1 to delete.\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(planText(c.plan), c.want) << c.name;
  }
}

// Control bytes in the first key are dropped and its line feed becomes a blank, so the label stays
// on one line. A key made of letters, digits, dots, dashes and underscores passes unchanged.
TEST(PlanText, LabelsKeepTerminalControlsOut) {
  auto p = planOf({
      entry("taints", "evil\x1b]0;owned\x07\nkey", sync::Op::Add, {}, {}),
      entry("taints", "SYSTEM.ok-key_1", sync::Op::Add, {}, {}),
  });
  EXPECT_EQ(planText(p),
            "  + taints/evil]0;owned key\n"
            "  + taints/SYSTEM.ok-key_1\n"
            "\nPlan: 2 to add, 0 to change, 0 to delete.\n");
}

// An empty kind has no JSON form, yet the text plan still renders with the error as the body's
// only line, and the call succeeds.
TEST(PlanText, UnrenderableVariableShowsOneLine) {
  auto v = param("limit", "1");
  v.Kind = "";
  EXPECT_EQ(planText(planOf({entry("variables", "limit", sync::Op::Add, {}, v)})),
            "  + variables/limit\n"
            "      + <unrenderable: entities: unsupported variable kind \"\" (want \"list\" or \"param\")>\n"
            "\nPlan: 1 to add, 0 to change, 0 to delete.\n");
}

// The first write fails and the errWriter keeps every later write off the stream, so one attempt
// is made and that error is what Plan returns.
TEST(PlanText, StopsAtTheFirstFailedWrite) {
  FailingStream s;
  auto st = Plan(s, OutputMode::Text, planOf({entry("taints", "a", sync::Op::Add, {}, taint("a", "")),
                                    entry("taints", "b", sync::Op::Add, {}, taint("b", ""))}));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "write /dev/stdout: broken pipe");
  EXPECT_EQ(s.attempts, 1);
}

// ---- the plan as JSON ----

TEST(PlanJSON, ListsEntriesByOpWithTheirJSONForms) {
  // The delete entry has no values, so its object carries only category and key. The old and new
  // objects are the resources' own JSON, reindented to their depth, with keys in the entity's
  // order and 1.50 in its written form.
  auto p = planOf({
      entry("boundaries", "b<1>", sync::Op::Delete, {}, {}),
      entry("taints", "t1", sync::Op::Add, {}, taint("t1", "T & U")),
      entry("variables", "limit", sync::Op::Change, param("limit", "1.50"), param("limit", "2")),
  });
  StringStream s;
  ASSERT_TRUE(Plan(s, OutputMode::JSON, p).has_value());
  // The whole document arrives in a single write.
  EXPECT_EQ(s.writes(), 1);
  EXPECT_EQ(s.str(),
            "{\n"
            "  \"added\": [\n"
            "    {\n"
            "      \"category\": \"taints\",\n"
            "      \"key\": \"t1\",\n"
            "      \"new\": {\n"
            "        \"id\": \"t1\",\n"
            "        \"enabled\": false,\n"
            "        \"name\": \"T \\u0026 U\"\n"
            "      }\n"
            "    }\n"
            "  ],\n"
            "  \"changed\": [\n"
            "    {\n"
            "      \"category\": \"variables\",\n"
            "      \"key\": \"limit\",\n"
            "      \"old\": {\n"
            "        \"name\": \"limit\",\n"
            "        \"kind\": \"param\",\n"
            "        \"data\": {\n"
            "          \"type\": \"number\",\n"
            "          \"value\": 1.50\n"
            "        }\n"
            "      },\n"
            "      \"new\": {\n"
            "        \"name\": \"limit\",\n"
            "        \"kind\": \"param\",\n"
            "        \"data\": {\n"
            "          \"type\": \"number\",\n"
            "          \"value\": 2\n"
            "        }\n"
            "      }\n"
            "    }\n"
            "  ],\n"
            "  \"removed\": [\n"
            "    {\n"
            "      \"category\": \"boundaries\",\n"
            "      \"key\": \"b\\u003c1\\u003e\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
}

// All three lists are written even when there are no entries.
TEST(PlanJSON, EmptyPlanHasThreeEmptyLists) {
  StringStream s;
  ASSERT_TRUE(Plan(s, OutputMode::JSON, planOf({})).has_value());
  EXPECT_EQ(s.str(), "{\n  \"added\": [],\n  \"changed\": [],\n  \"removed\": []\n}\n");
}

// An unknown kind on the old side of a delete fails the whole JSON document: the encoding error is
// returned and nothing is written, unlike the text form's unrenderable line.
TEST(PlanJSON, UnrenderableVariableWritesNothing) {
  auto v = param("limit", "1");
  v.Kind = "bogus";
  StringStream s;
  auto st = Plan(s, OutputMode::JSON, planOf({entry("variables", "limit", sync::Op::Delete, v, {})}));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "entities: unsupported variable kind \"bogus\" (want \"list\" or \"param\")");
  EXPECT_EQ(s.writes(), 0);
}

// ---- the push question ----

struct PromptCase {
  const char* name;
  std::vector<sync::PlanEntry> entries;
  std::string want;
};

TEST(PushPrompt, CountsAndDeletedCategories) {
  // Values are left empty because the question reads only ops and categories.
  auto add = [](std::string key) { return entry("taints", std::move(key), sync::Op::Add, {}, {}); };
  auto change = [](std::string key) { return entry("boundaries", std::move(key), sync::Op::Change, {}, {}); };
  auto del = [](std::string category, std::string key) {
    return entry(std::move(category), std::move(key), sync::Op::Delete, {}, {});
  };
  // The all-kinds case lists deletions out of order to show the categories sorted and counted; an
  // unknown category keeps its plural name even for one.
  const PromptCase cases[] = {
      {"empty plan", {}, "\nApply this plan? [y/N]: "},
      {"one taint deleted", {del("taints", "t")}, "\nApply 1 deletion (1 taint)? [y/N]: "},
      {"one addition", {add("a")}, "\nApply 1 addition? [y/N]: "},
      {"all three kinds, categories sorted",
       {add("a"), add("b"), change("c"), del("variables", "v1"), del("boundaries", "b"), del("variables", "v2")},
       "\nApply 2 additions, 1 change and 3 deletions (1 boundary, 2 variables)? [y/N]: "},
      {"changes and an unknown category",
       {change("c"), change("d"), del("policies", "p")},
       "\nApply 2 changes and 1 deletion (1 policies)? [y/N]: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PushPrompt(planOf(c.entries)), c.want) << c.name;
  }
}

// Only the last separator is " and ", with no comma before it.
TEST(JoinAnd, CommasAndAFinalAnd) {
  EXPECT_EQ(joinAnd({"a"}), "a");
  EXPECT_EQ(joinAnd({"a", "b"}), "a and b");
  EXPECT_EQ(joinAnd({"a", "b", "c"}), "a, b and c");
  EXPECT_EQ(joinAnd({"a", "b", "c", "d"}), "a, b, c and d");
}

// ---- the applied outcome ----

TEST(Applied, TextAndJSON) {
  // One add and two changes, so each count field has a different value.
  auto mixed = planOf({entry("taints", "a", sync::Op::Add, {}, {}), entry("taints", "b", sync::Op::Change, {}, {}),
                       entry("taints", "c", sync::Op::Change, {}, {})});
  struct Case {
    const char* name;
    sync::Plan plan;
    std::string text, json;
  };
  // An empty plan applies nothing: the text is the no-changes line, and the JSON has applied false
  // with zero counts.
  const Case cases[] = {
      {"empty plan", planOf({}), "No changes. Local files match the account.\n",
       "{\n  \"added\": 0,\n  \"applied\": false,\n  \"changed\": 0,\n  \"deleted\": 0\n}\n"},
      {"one addition", planOf({entry("taints", "a", sync::Op::Add, {}, {})}), "Applied: 1 added, 0 changed, 0 deleted.\n",
       "{\n  \"added\": 1,\n  \"applied\": true,\n  \"changed\": 0,\n  \"deleted\": 0\n}\n"},
      {"additions and changes", mixed, "Applied: 1 added, 2 changed, 0 deleted.\n",
       "{\n  \"added\": 1,\n  \"applied\": true,\n  \"changed\": 2,\n  \"deleted\": 0\n}\n"},
  };
  for (const auto& c : cases) {
    StringStream text, json;
    ASSERT_TRUE(Applied(text, OutputMode::Text, c.plan).has_value());
    ASSERT_TRUE(Applied(json, OutputMode::JSON, c.plan).has_value());
    EXPECT_EQ(text.str(), c.text) << c.name;
    EXPECT_EQ(json.str(), c.json) << c.name;
  }
}

// A failed text write is swallowed and the call succeeds after one attempt, while JSON on a
// failing stream returns the error.
TEST(Applied, TextWriteFailureIsNotReported) {
  FailingStream s;
  EXPECT_TRUE(Applied(s, OutputMode::Text, planOf({entry("taints", "a", sync::Op::Delete, {}, {})})).has_value());
  EXPECT_EQ(s.attempts, 1);
  FailingStream j;
  EXPECT_FALSE(Applied(j, OutputMode::JSON, planOf({})).has_value());
}

}  // namespace
}  // namespace ostrel::render
