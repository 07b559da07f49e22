// Assertions against the evaluator's verdicts, and the totals of a run.
#include "internal/tester/test_support.h"

namespace ostrel::tester {
namespace {

// Fills TaintID or BoundaryID according to kind, so one helper builds fired rules of both kinds.
domain::RuleRef rule(const std::string& kind, const std::string& owner, const std::string& id) {
  domain::RuleRef r;
  r.Kind = kind;
  (kind == "taint" ? r.TaintID : r.BoundaryID) = owner;
  r.ID = id;
  return r;
}

// One evaluated result with a single action. Its determining rules are read as fired boundaries
// and its firing rules as fired taints.
domain::TestCaseResult evaluated(bool allow, std::vector<domain::RuleRef> determining = {},
                                 std::vector<domain::RuleRef> firing = {}) {
  domain::TestCaseResult r;
  r.Outcome = "evaluated";
  r.Allow = allow;
  domain::TestActionResult a;
  a.Allow = allow;
  a.DeterminingRules = std::move(determining);
  a.FiringTaintRules = std::move(firing);
  r.Actions.push_back(std::move(a));
  return r;
}

// Splits each "owner/id" at the first slash: "no-exfil/block-external-send" gives owner no-exfil
// and id block-external-send.
std::vector<RuleRef> refs(std::initializer_list<const char*> list) {
  std::vector<RuleRef> out;
  for (std::string s : list) out.push_back(RuleRef{s.substr(0, s.find('/')), s.substr(s.find('/') + 1)});
  return out;
}

Case expecting(bool allow, RuleExpect rules = {}) {
  Case c;
  c.Name = "a";
  c.Expect.Allow = allow;
  c.Expect.Rules = std::move(rules);
  return c;
}

std::vector<std::string> messages(const std::vector<Failure>& fs) {
  std::vector<std::string> out;
  for (const auto& f : fs) out.push_back(f.Message);
  return out;
}

TEST(Assertions, EachBrokenExpectationNamesTheDelta) {
  const auto exfil = rule("boundary", "no-exfil", "block-external-send");
  const auto other = rule("boundary", "audit", "log-all");
  const auto mark = rule("taint", "pii", "mark");
  // Allow is set on this invalid result to show that the outcome is checked before the decision.
  domain::TestCaseResult invalid;
  invalid.Outcome = "invalid";
  invalid.Allow = true;
  invalid.FieldErrors = {{"action.id", "REQUIRED", "missing"}, {"context", "TYPE", "not an object"}};
  domain::TestCaseResult invalidBare;
  invalidBare.Outcome = "invalid";
  // Evaluated but with no Allow: this takes the no-decision path, and the rule expectation of its
  // row is never reached.
  domain::TestCaseResult undecided;
  undecided.Outcome = "evaluated";
  // Errors on the only action, with every expectation of its row holding, so the errors alone fail
  // the case.
  auto withErrors = evaluated(true);
  withErrors.Actions[0].TaintEvaluationErrors = {"t1 failed", "t2 failed"};
  withErrors.Actions[0].AuthorizationErrors = {"policy 3 failed"};
  struct C {
    const char* name;
    Case c;
    domain::TestCaseResult result;
    std::vector<std::string> want;
  };
  // In the sorted row, block-external-send did fire, so only no-exfil/other is reported, and the
  // fired list prints audit/log-all first. In the twice-listed row, audit/x never fired and adds
  // nothing, while the rule that fired is reported once per listing. An empty firing list asserts
  // that nothing of its kind fired.
  const C cases[] = {
      {"an invalid scenario fails with the service's field errors only", expecting(true), invalid,
       {"scenario rejected at action.id: REQUIRED: missing", "scenario rejected at context: TYPE: not an object"}},
      {"an invalid scenario without field errors", expecting(true), invalidBare,
       {"the server rejected this scenario but reported no field errors"}},
      {"no decision", expecting(true, {.FiringBoundaries = refs({"x/y"})}), undecided,
       {"the server reported no decision for this case"}},
      {"only the decision differs", expecting(true, {.FiringBoundaries = refs({"no-exfil/block-external-send"})}),
       evaluated(false, {exfil}), {"expected allow=true, got allow=false"}},
      {"a rule that did not fire lists what did, sorted",
       expecting(false, {.FiringBoundaries = refs({"no-exfil/other", "no-exfil/block-external-send"})}),
       evaluated(false, {exfil, other}), {"expected boundary rule no-exfil/other to fire, fired: audit/log-all, "
                                          "no-exfil/block-external-send"}},
      {"nothing fired", expecting(true, {.FiringBoundaries = refs({"no-exfil/block-external-send"})}), evaluated(true),
       {"expected boundary rule no-exfil/block-external-send to fire, fired: (none)"}},
      {"an empty firing list with nothing fired", expecting(true, {.FiringTaints = refs({})}), evaluated(true), {}},
      {"an empty firing list with a rule fired", expecting(true, {.FiringTaints = refs({})}),
       evaluated(true, {}, {mark}), {"expected no taint rule to fire, fired: pii/mark"}},
      {"a taint rule never satisfies a boundary assertion", expecting(true, {.FiringBoundaries = refs({"pii/mark"})}),
       evaluated(true, {}, {mark}), {"expected boundary rule pii/mark to fire, fired: (none)"}},
      {"a rule that must not fire, listed twice",
       expecting(false, {.NotFiringBoundaries = refs({"no-exfil/block-external-send", "audit/x",
                                                      "no-exfil/block-external-send"})}),
       evaluated(false, {exfil}),
       {"expected boundary rule no-exfil/block-external-send not to fire, but it did",
        "expected boundary rule no-exfil/block-external-send not to fire, but it did"}},
      {"evaluation errors fail a case whose expectations hold", expecting(true, {.FiringBoundaries = refs({})}),
       withErrors, {"taint evaluation error: t1 failed", "taint evaluation error: t2 failed",
                    "authorization error: policy 3 failed"}},
      {"failures come in a fixed order",
       expecting(true, {.FiringBoundaries = refs({"a/b"}), .NotFiringBoundaries = refs({"no-exfil/block-external-send"}),
                        .FiringTaints = refs({"pii/other"}), .NotFiringTaints = refs({"pii/mark"})}),
       evaluated(false, {exfil}, {mark}),
       {"expected allow=true, got allow=false", "expected boundary rule a/b to fire, fired: no-exfil/block-external-send",
        "expected boundary rule no-exfil/block-external-send not to fire, but it did",
        "expected taint rule pii/other to fire, fired: pii/mark", "expected taint rule pii/mark not to fire, but it did"}},
  };
  // Whole message lists are compared, so both the count and the order of failures are checked.
  for (const auto& c : cases) EXPECT_EQ(messages(assertCase(c.c, c.result)), c.want) << c.name;
}

TEST(Report, TotalsAndWarningsFollowTheCases) {
  Suite first{"first", "tests/a.yaml", "/w/tests", {expecting(true), expecting(false)}};
  first.Cases[1].Name = "b";
  Suite second{"second", "tests/b.yaml", "/w/tests", {expecting(true)}};
  const std::vector<Suite> suites = {first, second};
  // Each entry is a suite index, a case index and an empty wire case. The third entry maps to
  // second's only case.
  const std::vector<preparedCase> prepared = {{0, 0, {}}, {0, 1, {}}, {1, 0, {}}};
  // No field errors and no Allow, so this case fails with the bare rejection message and reports
  // no decision.
  domain::TestCaseResult invalid;
  invalid.Outcome = "invalid";
  // The warnings are out of order to show that they are kept as given, not sorted.
  const std::vector<std::string> warnings = {"w2", "w1"};

  // Requests comes from the argument, not from the cases: 4 here for three cases.
  auto rep = buildReport(suites, prepared, {evaluated(true), evaluated(false), invalid}, 4, warnings);
  ASSERT_EQ(rep.Suites.size(), 2u);
  EXPECT_EQ(rep.Suites[0].Name, "first");
  EXPECT_EQ(rep.Suites[0].Path, "tests/a.yaml");
  ASSERT_EQ(rep.Suites[0].Cases.size(), 2u);
  EXPECT_EQ(rep.Suites[0].Cases[1].Name, "b");
  EXPECT_TRUE(rep.Suites[0].Cases[1].Passed());
  EXPECT_EQ(rep.Suites[0].Cases[1].Allow, std::optional<bool>(false));
  EXPECT_EQ(rep.Suites[1].Cases.at(0).Outcome, "invalid");
  EXPECT_FALSE(rep.Suites[1].Cases.at(0).Allow.has_value());
  EXPECT_FALSE(rep.Suites[1].Cases.at(0).Passed());
  EXPECT_EQ(rep.Warnings, warnings);
  EXPECT_EQ(rep.Summary.Suites, 2);
  EXPECT_EQ(rep.Summary.Cases, 3);
  // Both of first's cases match their results, and the invalid one is the only failure, so OK() is
  // false.
  EXPECT_EQ(rep.Summary.Passed, 2);
  EXPECT_EQ(rep.Summary.Failed, 1);
  EXPECT_EQ(rep.Summary.Requests, 4);
  EXPECT_FALSE(rep.Summary.OK());

  // All three results now match, so nothing fails and OK() holds.
  auto green = buildReport(suites, prepared, {evaluated(true), evaluated(false), evaluated(true)}, 1, warnings);
  EXPECT_EQ(green.Summary.Passed, 3);
  EXPECT_TRUE(green.Summary.OK());
}

}  // namespace
}  // namespace ostrel::tester
