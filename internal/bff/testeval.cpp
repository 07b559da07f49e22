// The test evaluation endpoint: one packed batch of cases with the whole
// local resource set. The evaluator's verdicts decide whether a user's CI
// goes green, so every answer is checked against the request before any of it
// is passed on: one result per case, in order, each fully formed.
#include <optional>

#include "internal/bff/wire.h"

namespace ostrel::bff {

namespace json = platform::json;

namespace {

// The call's context is derived from the caller's with this timeout in TestBoundaries.
constexpr Duration kTestDeadline = std::chrono::seconds(90);

// Absent and null are told apart from zero values wherever a check needs it.
struct actionWire {
  // This must equal the action's position within its case. convertActionResult rejects any other
  // value, or an absent one.
  std::optional<std::int64_t> index;
  std::optional<bool> allow;
  std::optional<std::vector<domain::RuleRef>> determiningRules;
  std::optional<std::vector<domain::RuleRef>> firingTaintRules;
  std::optional<std::vector<std::string>> taintsBefore;
  std::optional<std::vector<std::string>> taintsFromAction;
  std::optional<std::vector<std::string>> taintsAll;
  std::optional<std::vector<std::string>> taintEvaluationErrors;
  std::optional<std::vector<std::string>> authorizationErrors;
};

// name and fieldErrors are not optional. A missing name stays empty, and fieldErrors stays empty
// unless the member was present and the case decoded.
struct caseWire {
  std::optional<std::int64_t> index;
  std::string name;
  std::optional<std::string> outcome;
  std::optional<bool> allow;
  std::optional<std::vector<actionWire>> actions;
  std::vector<domain::ScenarioFieldError> fieldErrors;
};

// cases is optional so that an answer without the array fails in checkTestResponse, instead of
// passing as zero cases.
struct testResponse {
  std::int64_t hashVersion = 0;
  int boundaryCount = 0;
  int taintCount = 0;
  std::optional<std::vector<caseWire>> cases;
  domain::TestSummary summary;
};

// Reads an integer member that may be absent.
void optInt(json::ObjectReader& r, std::string_view key, std::optional<std::int64_t>& out) {
  std::int64_t v = 0;
  bool present = false;
  r.Int(key, v).Custom(key, [&](const json::Value&) -> Status {
    present = true;
    return {};
  });
  if (present) out = v;
}

// The same pattern as optInt, for a list of strings.
void optStrings(json::ObjectReader& r, std::string_view key, std::optional<std::vector<std::string>>& out) {
  std::vector<std::string> v;
  bool present = false;
  r.StringList(key, v).Custom(key, [&](const json::Value&) -> Status {
    present = true;
    return {};
  });
  if (present) out = std::move(v);
}

// The individual reads are not checked one by one. The status returned is r.Finish()'s.
Status decodeAction(std::string_view src, const json::Value& v, actionWire& out) {
  json::ObjectReader r(src, v);
  optInt(r, "index", out.index);
  r.OptBool("allow", out.allow);
  // Every rule entry of both rule lists is decoded by domain::DecodeJSON against the same source
  // text.
  auto rule = [src](const json::Value& item, domain::RuleRef& ref) { return domain::DecodeJSON(src, item, ref); };
  r.List("determiningRules", out.determiningRules, rule);
  r.List("firingTaintRules", out.firingTaintRules, rule);
  optStrings(r, "taintsBefore", out.taintsBefore);
  optStrings(r, "taintsFromAction", out.taintsFromAction);
  optStrings(r, "taintsAll", out.taintsAll);
  optStrings(r, "taintEvaluationErrors", out.taintEvaluationErrors);
  optStrings(r, "authorizationErrors", out.authorizationErrors);
  return r.Finish();
}

// outcome and fieldErrors are copied into out only after r.Finish() succeeds.
Status decodeCase(std::string_view src, const json::Value& v, caseWire& out) {
  json::ObjectReader r(src, v);
  optInt(r, "index", out.index);
  r.String("name", out.name);
  std::string outcome;
  bool hasOutcome = false;
  r.String("outcome", outcome).Custom("outcome", [&](const json::Value&) -> Status {
    hasOutcome = true;
    return {};
  });
  r.OptBool("allow", out.allow);
  r.List("actions", out.actions, [src](const json::Value& item, actionWire& a) { return decodeAction(src, item, a); });
  std::optional<std::vector<domain::ScenarioFieldError>> fieldErrors;
  r.List("fieldErrors", fieldErrors, [src](const json::Value& item, domain::ScenarioFieldError& e) {
    return domain::DecodeJSON(src, item, e);
  });
  OSTREL_TRY(r.Finish());
  if (hasOutcome) out.outcome = std::move(outcome);
  if (fieldErrors) out.fieldErrors = std::move(*fieldErrors);
  return {};
}

Status decodeTestResponse(std::string_view src, const json::Value& v, testResponse& out) {
  // out is reset first, so no value from an earlier decode into the same object survives this one.
  out = testResponse();
  json::ObjectReader r(src, v);
  r.Int("hashVersion", out.hashVersion).Int("boundaryCount", out.boundaryCount).Int("taintCount", out.taintCount);
  r.List("cases", out.cases, [src](const json::Value& item, caseWire& c) { return decodeCase(src, item, c); });
  r.Custom("summary", [&](const json::Value& s) { return domain::DecodeJSON(src, s, out.summary); });
  return r.Finish();
}

// The index as the messages show it: the number, or "nothing" when absent.
std::string shownIndex(const std::optional<std::int64_t>& index) {
  return index ? std::to_string(*index) : std::string("nothing");
}

// Cases are written in test.Cases order, which is the order checkTestResponse requires in the
// answer's indices. hashVersion is sent so the answer's version can be compared against it.
Result<std::string> testRequestBody(const domain::BoundaryTest& test) {
  SortedEntities sorted = sortedEntities(test.Resources);
  json::Writer w;
  w.BeginObject();
  w.Key("hashVersion").Int(entities::kHashVersion);
  OSTREL_TRY(wire::writeEntityLists(w, sorted));
  w.Key("cases").BeginArray();
  for (const auto& c : test.Cases) domain::WriteJSON(w, c);
  w.EndArray();
  w.EndObject();
  return w.Finish();
}

// This returns a failed Status. Callers that return a Result take .error() from it to fail with
// the same error.
Status missingActionField(int i, int j, std::string_view member) {
  return errors::Fail(errors::Errorf("%w: case %d action %d has no %s", ErrMalformedResponse, i, j, member));
}

// An empty Kind is filled with the list's kind, and a different Kind is rejected. So a
// determiningRules entry with Kind "" becomes "boundary", while one with "taint" fails. The
// rejected kind appears only through r.Text.
Status stampKind(std::vector<domain::RuleRef>& rules, std::string_view kind, std::string_view listName, int i, int j,
                 const Redactor& r) {
  for (std::size_t k = 0; k < rules.size(); ++k) {
    domain::RuleRef& rule = rules[k];
    if (rule.Kind.empty()) {
      rule.Kind = std::string(kind);
    } else if (rule.Kind != kind) {
      return errors::Fail(errors::Errorf("%w: case %d action %d %s[%d] has kind %q, want %q", ErrMalformedResponse, i,
                                         j, listName, static_cast<long long>(k), r.Text(rule.Kind), kind));
    }
    // This is checked after stamping: every rule must name both an owner and an ID.
    if (rule.Owner().empty() || rule.ID.empty()) {
      return errors::Fail(errors::Errorf("%w: case %d action %d %s[%d] has no owner id or rule id",
                                         ErrMalformedResponse, i, j, listName, static_cast<long long>(k)));
    }
  }
  return {};
}

// The checks run in order (index, allow, the seven lists, then the rule kinds), and the first
// failure is returned. For example, action 0 carrying index 1 fails with "carries index 1".
Result<domain::TestActionResult> convertActionResult(actionWire& a, int i, int j, const Redactor& r) {
  if (!a.index || *a.index != j) {
    return errors::Fail(errors::Errorf("%w: case %d action result %d carries index %v; results must be in "
                                       "submission order",
                                       ErrMalformedResponse, i, j, shownIndex(a.index)));
  }
  if (!a.allow) return errors::Fail(missingActionField(i, j, "allow").error());
  // The table fixes the order of the checks, so when several lists are absent, the first absent
  // one in this order is named.
  const std::pair<const char*, bool> lists[] = {
      {"determiningRules", a.determiningRules.has_value()},
      {"firingTaintRules", a.firingTaintRules.has_value()},
      {"taintsBefore", a.taintsBefore.has_value()},
      {"taintsFromAction", a.taintsFromAction.has_value()},
      {"taintsAll", a.taintsAll.has_value()},
      {"taintEvaluationErrors", a.taintEvaluationErrors.has_value()},
      {"authorizationErrors", a.authorizationErrors.has_value()},
  };
  for (const auto& [name, present] : lists) {
    if (!present) return errors::Fail(missingActionField(i, j, name).error());
  }
  OSTREL_TRY(stampKind(*a.determiningRules, "boundary", "determiningRules", i, j, r));
  OSTREL_TRY(stampKind(*a.firingTaintRules, "taint", "firingTaintRules", i, j, r));
  domain::TestActionResult out;
  out.Index = j;
  out.Allow = *a.allow;
  out.DeterminingRules = std::move(*a.determiningRules);
  out.FiringTaintRules = std::move(*a.firingTaintRules);
  out.TaintsBefore = std::move(*a.taintsBefore);
  out.TaintsFromAction = std::move(*a.taintsFromAction);
  out.TaintsAll = std::move(*a.taintsAll);
  // The rules and taints are what the assertions compare; the evaluator's
  // error texts are only shown.
  out.TaintEvaluationErrors = std::move(*a.taintEvaluationErrors);
  out.AuthorizationErrors = std::move(*a.authorizationErrors);
  // Each error text of both lists is replaced by its r.Text form before being returned.
  for (auto* texts : {&out.TaintEvaluationErrors, &out.AuthorizationErrors}) {
    for (auto& t : *texts) t = r.Text(std::move(t));
  }
  return out;
}

// Exactly one action result is accepted, since a case is taken as one submitted step. An absent
// array fails, and an empty one fails as 0 results.
Result<std::vector<domain::TestActionResult>> convertActions(std::optional<std::vector<actionWire>>& actions, int i,
                                                             const Redactor& r) {
  if (!actions) {
    return errors::Fail(errors::Errorf("%w: evaluated case %d has no actions array", ErrMalformedResponse, i));
  }
  if (actions->size() != 1) {
    return errors::Fail(errors::Errorf("%w: evaluated case %d returned %d action result(s) for one submitted step",
                                       ErrMalformedResponse, i, static_cast<long long>(actions->size())));
  }
  std::vector<domain::TestActionResult> out;
  for (std::size_t j = 0; j < actions->size(); ++j) {
    OSTREL_TRY_ASSIGN(auto a, convertActionResult((*actions)[j], i, static_cast<int>(j), r));
    out.push_back(std::move(a));
  }
  return out;
}

// The index is checked first. The outcome must then be "invalid" or "evaluated". The name and each
// field error's path, code and message pass through r.Text.
Result<domain::TestCaseResult> convertCaseResult(caseWire& c, int i, const Redactor& r) {
  if (!c.index || *c.index != i) {
    return errors::Fail(errors::Errorf("%w: batch test case result %d carries index %v; results must be in "
                                       "submission order",
                                       ErrMalformedResponse, i, shownIndex(c.index)));
  }
  if (!c.outcome) return errors::Fail(errors::Errorf("%w: case %d has no outcome", ErrMalformedResponse, i));
  domain::TestCaseResult out;
  out.Index = i;
  out.Name = r.Text(c.name);
  out.Outcome = *c.outcome;
  out.Allow = c.allow;
  out.FieldErrors = std::move(c.fieldErrors);
  for (auto& e : out.FieldErrors) {
    e.Path = r.Text(std::move(e.Path));
    e.Code = r.Text(std::move(e.Code));
    e.Message = r.Text(std::move(e.Message));
  }
  // An invalid case may have an absent or empty actions array, and its allow is not checked.
  if (out.Outcome == "invalid") {
    if (c.actions && !c.actions->empty()) {
      return errors::Fail(errors::Errorf("%w: invalid case %d carries %d action result(s); an invalid case has none",
                                         ErrMalformedResponse, i, static_cast<long long>(c.actions->size())));
    }
    return out;
  }
  if (out.Outcome == "evaluated") {
    if (!c.allow) {
      return errors::Fail(errors::Errorf("%w: evaluated case %d has no allow decision", ErrMalformedResponse, i));
    }
    OSTREL_TRY_ASSIGN(auto actions, convertActions(c.actions, i, r));
    // all is the AND of the actions' Allow values, and with one action it equals that action's.
    // For example, a case reporting allow=true whose only action has allow=false is rejected.
    bool all = true;
    for (const auto& a : actions) all = all && a.Allow;
    if (all != *c.allow) {
      return errors::Fail(errors::Errorf("%w: case %d reports allow=%t but its actions conjoin to %t",
                                         ErrMalformedResponse, i, *c.allow, all));
    }
    out.Actions = std::move(actions);
    return out;
  }
  // Any other outcome fails, and it is shown through r.Text.
  return errors::Fail(errors::Errorf("%w: case %d has unknown outcome %q", ErrMalformedResponse, i, r.Text(out.Outcome)));
}

// The version, the presence of the cases array and the case count are checked, then each case in
// order. The first failing case fails the whole batch, so no partial list is returned.
Result<std::vector<domain::TestCaseResult>> checkTestResponse(testResponse& resp,
                                                              const std::vector<domain::TestCase>& submitted,
                                                              const Redactor& r) {
  if (resp.hashVersion != entities::kHashVersion) {
    return errors::Fail(errors::Errorf("%w: batch test hash version %d, want %d", ErrMalformedResponse,
                                       static_cast<long long>(resp.hashVersion), entities::kHashVersion));
  }
  if (!resp.cases) {
    return errors::Fail(errors::Errorf("%w: batch test response has no cases array", ErrMalformedResponse));
  }
  if (resp.cases->size() != submitted.size()) {
    return errors::Fail(errors::Errorf("%w: batch test returned %d case result(s) for %d submitted case(s)",
                                       ErrMalformedResponse, static_cast<long long>(resp.cases->size()),
                                       static_cast<long long>(submitted.size())));
  }
  std::vector<domain::TestCaseResult> out;
  out.reserve(resp.cases->size());
  for (std::size_t i = 0; i < resp.cases->size(); ++i) {
    OSTREL_TRY_ASSIGN(auto c, convertCaseResult((*resp.cases)[i], static_cast<int>(i), r));
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

// Through answer, doPath decodes the reply into resp. resp is checked only after doPath succeeds.
Result<domain::BoundaryTestResult> Client::TestBoundaries(const Context& ctx, const domain::BoundaryTest& test) const {
  Context c = ctx.WithTimeout(kTestDeadline);
  testResponse resp;
  Encoder body = [&test] { return testRequestBody(test); };
  Decoder answer = [&](std::string_view src, const json::Value& v) { return decodeTestResponse(src, v, resp); };
  // Call holds pointers to body and answer. Both are locals here, so they live until doPath
  // returns.
  Call call{.method = "POST", .body = &body, .answer = &answer, .retry = true, .gzip = true};
  OSTREL_TRY(doPath(c, "/boundaryConfiguration:testBoundaries", call));

  // The answer's cases are checked against the submitted ones before any field of resp reaches the
  // result.
  OSTREL_TRY_ASSIGN(auto cases, checkTestResponse(resp, test.Cases, redactor()));
  domain::BoundaryTestResult result;
  // The narrowing cast follows the check that hashVersion equals entities::kHashVersion.
  result.HashVersion = static_cast<int>(resp.hashVersion);
  result.BoundaryCount = resp.boundaryCount;
  result.TaintCount = resp.taintCount;
  result.Cases = std::move(cases);
  result.Summary = resp.summary;
  return result;
}

}  // namespace ostrel::bff
