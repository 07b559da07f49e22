// Assertions: each broken expectation becomes one message that names what was
// expected and what happened, so a red case never needs a second run to see
// which rules fired.
#include "internal/tester/internal.h"

namespace ostrel::tester {

using errors::Sprintf;

namespace {

// Each field error becomes one failure with its path, code and message. An invalid outcome with no
// field errors still yields one failure, so an invalid case can never pass.
std::vector<Failure> invalidFailures(const domain::TestCaseResult& r) {
  std::vector<Failure> out;
  for (const auto& e : r.FieldErrors) {
    out.push_back(Failure{Sprintf("scenario rejected at %s: %s: %s", e.Path, e.Code, e.Message)});
  }
  if (out.empty()) out.push_back(Failure{"the server rejected this scenario but reported no field errors"});
  return out;
}

struct firedSets {
  std::set<std::string> boundaries;
  std::set<std::string> taints;
};

// Gathers the rules of every action into sorted sets of their String() form. Assertions compare by
// that string, so an expected reference matches only when it renders the same way. Boundary and
// taint rules stay apart, so a taint rule never satisfies a boundary expectation.
firedSets firedInCase(const domain::TestCaseResult& r) {
  firedSets out;
  for (const auto& a : r.Actions) {
    for (const auto& rule : a.DeterminingRules) out.boundaries.insert(rule.String());
    for (const auto& rule : a.FiringTaintRules) out.taints.insert(rule.String());
  }
  return out;
}

// A list that is present but empty means no rule of this kind may fire, and it yields one failure
// that names everything that did fire. Otherwise each wanted rule missing from fired yields its
// own failure, and each failure carries the whole fired set.
void assertFired(const std::vector<RuleRef>& want, const std::set<std::string>& fired, const char* kind,
                 std::vector<Failure>& out) {
  if (want.empty()) {
    if (!fired.empty()) out.push_back(Failure{Sprintf("expected no %s rule to fire, fired: %s", kind, describeSet(fired))});
    return;
  }
  for (const auto& ref : want) {
    if (!fired.count(ref.String())) {
      out.push_back(Failure{Sprintf("expected %s rule %s to fire, fired: %s", kind, ref.String(), describeSet(fired))});
    }
  }
}

// Duplicates in refs are not merged: a rule listed twice that fired yields two failures.
void assertNotFired(const std::vector<RuleRef>& refs, const std::set<std::string>& fired, const char* kind,
                    std::vector<Failure>& out) {
  for (const auto& ref : refs) {
    if (fired.count(ref.String())) {
      out.push_back(Failure{Sprintf("expected %s rule %s not to fire, but it did", kind, ref.String())});
    }
  }
}

// An absent list asserts nothing. This order fixes the order of failures: firing boundaries,
// not-firing boundaries, firing taints, not-firing taints.
void assertRules(const RuleExpect& e, const firedSets& fired, std::vector<Failure>& out) {
  if (e.FiringBoundaries) assertFired(*e.FiringBoundaries, fired.boundaries, "boundary", out);
  if (e.NotFiringBoundaries) assertNotFired(*e.NotFiringBoundaries, fired.boundaries, "boundary", out);
  if (e.FiringTaints) assertFired(*e.FiringTaints, fired.taints, "taint", out);
  if (e.NotFiringTaints) assertNotFired(*e.NotFiringTaints, fired.taints, "taint", out);
}

}  // namespace

// std::set iteration gives the names in sorted order, so audit/log-all comes before
// no-exfil/block-external-send.
std::string describeSet(const std::set<std::string>& fired) {
  if (fired.empty()) return "(none)";
  std::string out;
  for (const auto& f : fired) {
    if (!out.empty()) out += ", ";
    out += f;
  }
  return out;
}

std::vector<Failure> assertCase(const Case& c, const domain::TestCaseResult& r) {
  // An invalid outcome is judged by its field errors alone, even if Allow is set.
  if (r.Outcome == "invalid") return invalidFailures(r);
  // A missing decision ends the check with a single failure, and no rule expectation is looked at.
  if (!r.Allow) return {Failure{"the server reported no decision for this case"}};
  std::vector<Failure> out;
  for (const auto& a : r.Actions) {
    // Evaluation errors come before the decision, and they fail a case even when every expectation
    // holds.
    for (const auto& e : a.TaintEvaluationErrors) out.push_back(Failure{"taint evaluation error: " + e});
    for (const auto& e : a.AuthorizationErrors) out.push_back(Failure{"authorization error: " + e});
  }
  if (*r.Allow != c.Expect.Allow) {
    out.push_back(Failure{Sprintf("expected allow=%t, got allow=%t", c.Expect.Allow, *r.Allow)});
  }
  assertRules(c.Expect.Rules, firedInCase(r), out);
  return out;
}

// Results are matched to prepared by index, so they must arrive in the order the cases were
// prepared, and only the shorter list is walked. Every suite gets a report even if it has no
// cases. p.suite indexes both suites and rep.Suites, which share one order. Summary.Cases counts
// prepared cases, not results.
Report buildReport(const std::vector<Suite>& suites, const std::vector<preparedCase>& prepared,
                   const std::vector<domain::TestCaseResult>& results, int requests,
                   std::vector<std::string> warnings) {
  Report rep;
  for (const auto& s : suites) rep.Suites.push_back(SuiteReport{s.Name, s.Path, {}});
  rep.Summary.Suites = static_cast<int>(suites.size());
  rep.Summary.Cases = static_cast<int>(prepared.size());
  rep.Summary.Requests = requests;
  for (std::size_t i = 0; i < prepared.size() && i < results.size(); ++i) {
    const preparedCase& p = prepared[i];
    const Case& c = suites[p.suite].Cases[p.index];
    CaseReport cr;
    cr.Name = c.Name;
    cr.Outcome = results[i].Outcome;
    cr.Allow = results[i].Allow;
    cr.Failures = assertCase(c, results[i]);
    if (cr.Passed()) {
      ++rep.Summary.Passed;
    } else {
      ++rep.Summary.Failed;
    }
    rep.Suites[p.suite].Cases.push_back(std::move(cr));
  }
  rep.Warnings = std::move(warnings);
  return rep;
}

}  // namespace ostrel::tester
