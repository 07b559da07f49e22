// The test evaluation endpoint over HTTP against the account fake: the body
// it sends and every check that keeps a malformed verdict from reaching the
// assertions.
#include "internal/bff/test_support.h"

namespace ostrel::bff {
namespace {

using namespace testsupport;

// Exercises the client's boundary test call against a fake account service. Small builders
// assemble domain inputs and raw JSON answers, and they nest: action builds one action result,
// evaluated wraps a list of those into one case result, and answer wraps case results in the
// envelope with hash version, counts and summary. Each test queues answers on the fake with Push,
// calls TestBoundaries, and then checks the request the fake recorded or the verdicts and errors
// returned. Queued answers are used one per request, so the number of recorded requests shows
// whether the client repeated a call.
entities::Boundary boundary(const std::string& id) {
  entities::Boundary b;
  b.ID = id;
  b.Name = id;
  b.Enabled = true;
  b.Severity = "high";
  b.Enforcement = "block";
  // The single rule's text reappears in the request body as a member named code inside
  // vorlinRules, as the expected body in the sorting test spells out.
  b.Rules = {entities::Rule{"forbid x"}};
  return b;
}

entities::Taint taint(const std::string& id) {
  entities::Taint t;
  t.ID = id;
  t.Enabled = true;
  return t;
}

// Every case carries the same scenario, so cases differ only by name; the scenario text is
// embedded in the request body as a JSON object, not as a quoted string.
domain::TestCase testCase(const std::string& name) { return domain::TestCase{name, R"({"action":{"id":"x"}})"}; }

// Only cases are filled, with no resources. The count must match the number of case results in the
// pushed answer, because the client refuses an answer whose result count differs from the
// submitted count.
domain::BoundaryTest request(int cases) {
  domain::BoundaryTest t;
  for (int i = 0; i < cases; ++i) t.Cases.push_back(testCase("case-" + std::to_string(i)));
  return t;
}

// The five list members that each action result must carry. They are kept in one string so that
// dropList can swap any one of them for null or for an unrelated key.
const std::string kLists = R"("taintsBefore":[],"taintsFromAction":[],"taintsAll":[],)"
                           R"("taintEvaluationErrors":[],"authorizationErrors":[])";

// The index is always 0 because each case has one submitted step. The determining and firing
// arguments are raw JSON arrays, spliced in unchanged.
std::string action(bool allow, const std::string& determining = "[]", const std::string& firing = "[]") {
  return std::string(R"({"index":0,"allow":)") + (allow ? "true" : "false") + R"(,"determiningRules":)" + determining +
         R"(,"firingTaintRules":)" + firing + "," + kLists + "}";
}

// The index must equal the case's position in the cases array, or the client refuses the answer as
// out of order.
std::string evaluated(int index, bool allow, const std::string& actions) {
  return R"({"index":)" + std::to_string(index) + R"(,"outcome":"evaluated","allow":)" + (allow ? "true" : "false") +
         R"(,"actions":)" + actions + "}";
}

// The counts and summary are fixed. The empty-answer test still passes with caseCount 1 and zero
// cases, so the summary is not cross-checked against the cases. A hashVersion other than 1 is
// refused.
std::string answer(const std::string& cases, int hashVersion = 1) {
  return R"({"hashVersion":)" + std::to_string(hashVersion) +
         R"(,"boundaryCount":3,"taintCount":2,"cases":)" + cases +
         R"(,"summary":{"caseCount":1,"deniedCaseCount":1}})";
}

class TestEval : public ClientFixture {};

TEST_F(TestEval, SendsSortedResourcesWithoutReservedTaintsAndTheCasesInOrder) {
  domain::BoundaryTest t;
  // The ids are inserted as b, a, B, so the order in the body below comes from the client's
  // sorting, not from insertion.
  for (const char* id : {"b", "a", "B"}) t.Resources.Boundaries[id] = boundary(id);
  t.Resources.Taints["system.pii"] = taint("system.pii");
  t.Resources.Taints["t1"] = taint("t1");
  t.Cases = {testCase("second"), testCase("first")};
  // The answer has one well-formed result per case, in index order, so the call succeeds and the
  // test can inspect the request.
  fake.Push("testBoundaries",
            Answer::JSON(answer("[" + evaluated(0, true, "[" + action(true) + "]") + "," +
                                evaluated(1, true, "[" + action(true) + "]") + "]")));
  auto r = client->TestBoundaries(ctx, t);
  ASSERT_TRUE(r.has_value()) << r.error().Text();

  // The header shows the body was sent compressed. The comparison below is made on the JSON text
  // that the fake records.
  auto req = fake.Requests("testBoundaries").at(0);
  EXPECT_EQ(req.Header("Content-Encoding"), "gzip");
  // Expected wire form of boundary(id). The member order id, name, enabled, severity, enforcement,
  // vorlinRules is compared byte for byte, so reordering the encoder's output fails this test.
  auto b = [](const char* id) {
    return std::string(R"({"id":")") + id + R"(","name":")" + id +
           R"(","enabled":true,"severity":"high","enforcement":"block","vorlinRules":[{"code":"forbid x"}]})";
  };
  // variables is sent as an empty list even though the test sets none, and only t1 remains among
  // the taints.
  EXPECT_EQ(req.body, R"({"hashVersion":1,"boundaries":[)" + b("B") + "," + b("a") + "," + b("b") +
                          R"(],"taints":[{"id":"t1","enabled":true}],"variables":[],"cases":[)"
                          R"({"name":"second","scenario":{"action":{"id":"x"}}},)"
                          R"({"name":"first","scenario":{"action":{"id":"x"}}}]})");
}

// A default BoundaryTest still serializes every list as [] rather than omitting it.
TEST_F(TestEval, NoCasesSendsAnEmptyListAndAcceptsAnEmptyAnswer) {
  fake.Push("testBoundaries", Answer::JSON(answer("[]")));
  auto r = client->TestBoundaries(ctx, domain::BoundaryTest{});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(r->Cases.empty());
  EXPECT_EQ(fake.Requests("testBoundaries").at(0).body,
            R"({"hashVersion":1,"boundaries":[],"taints":[],"variables":[],"cases":[]})");
}

// The determining rule's JSON has no kind member, yet it comes back with Kind "boundary". String()
// joins the owner id and the rule id with a slash, for example no-exfil/block-send.
TEST_F(TestEval, ReturnsTheVerdictsWithKindsStamped) {
  const std::string determining = R"([{"boundaryId":"no-exfil","id":"block-send","severity":"high"}])";
  const std::string firing = R"([{"kind":"taint","taintId":"pii","id":"mark"}])";
  // An invalid case may carry actions null, and its field errors are passed through.
  const std::string invalid =
      R"({"index":1,"name":"bad","outcome":"invalid","actions":null,)"
      R"("fieldErrors":[{"path":"action.id","code":"REQUIRED","message":"missing"}]})";
  fake.Push("testBoundaries",
            Answer::JSON(answer("[" + evaluated(0, false, "[" + action(false, determining, firing) + "]") + "," +
                                invalid + "]")));
  // request(2) matches the two case results in the answer.
  auto r = client->TestBoundaries(ctx, request(2));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->HashVersion, 1);
  EXPECT_EQ(r->BoundaryCount, 3);
  EXPECT_EQ(r->TaintCount, 2);
  EXPECT_EQ(r->Summary.CaseCount, 1);
  EXPECT_EQ(r->Summary.DeniedCaseCount, 1);
  EXPECT_EQ(r->Summary.ActionCount, 0);  // absent members read as 0
  ASSERT_EQ(r->Cases.size(), 2u);

  const auto& first = r->Cases[0];
  EXPECT_EQ(first.Outcome, "evaluated");
  // Allow is optional: it is set for this evaluated case and empty for the invalid one below.
  EXPECT_EQ(first.Allow, std::optional<bool>(false));
  ASSERT_EQ(first.Actions.size(), 1u);
  ASSERT_EQ(first.Actions[0].DeterminingRules.size(), 1u);
  EXPECT_EQ(first.Actions[0].DeterminingRules[0].Kind, "boundary");
  EXPECT_EQ(first.Actions[0].DeterminingRules[0].String(), "no-exfil/block-send");
  EXPECT_EQ(first.Actions[0].FiringTaintRules.at(0).String(), "pii/mark");

  const auto& second = r->Cases[1];
  EXPECT_EQ(second.Name, "bad");
  EXPECT_EQ(second.Outcome, "invalid");
  EXPECT_FALSE(second.Allow.has_value());
  EXPECT_TRUE(second.Actions.empty());
  // Each field error compares as the triple path, code, message, taken in the order the JSON gives
  // them.
  EXPECT_EQ(second.FieldErrors, (std::vector<domain::ScenarioFieldError>{{"action.id", "REQUIRED", "missing"}}));
}

// Each row pushes one body and submits the given number of cases. The call must fail with the want
// text behind the malformed-response prefix, wrap ErrMalformedResponse, and not be retried.
TEST_F(TestEval, MalformedAnswersAreRefused) {
  const std::string ok = action(true);
  // Wraps a single case result in a JSON array.
  auto one = [](const std::string& c) { return "[" + c + "]"; };
  // A well-formed evaluated case with allow true whose only action is a; used when only the action
  // is malformed.
  auto withAction = [&](const std::string& a) { return answer(one(evaluated(0, true, "[" + a + "]"))); };
  // The name must be one of the members whose value is [] in ok; otherwise find returns npos and
  // replace throws.
  auto dropList = [&](const std::string& name, const std::string& replacement) {
    std::string a = ok;
    std::string key = "\"" + name + "\":[]";
    a.replace(a.find(key), key.size(), replacement);
    return a;
  };
  struct C {
    const char* name;
    std::string body;
    int cases;
    std::string want;
  };
  // The expected texts show the order of the checks. The hash version is checked before the cases
  // array, and an absent hashVersion reads as 0. A missing index is reported as nothing. Outcome
  // matching is case sensitive. A case's allow must equal the conjunction of its actions' allows.
  // Rule entries are reported by their position in the array, as in determiningRules[1]. The
  // action-index row keeps ok after its first comma and prefixes index 1.
  const C cases[] = {
      {"another hash version", answer(one(evaluated(0, true, "[" + ok + "]")), 2), 1,
       "batch test hash version 2, want 1"},
      {"no hash version", R"({"cases":[]})", 0, "batch test hash version 0, want 1"},
      {"cases null", R"({"hashVersion":1,"cases":null})", 0, "batch test response has no cases array"},
      {"cases absent", R"({"hashVersion":1})", 0, "batch test response has no cases array"},
      {"two results for three cases",
       answer("[" + evaluated(0, true, "[" + ok + "]") + "," + evaluated(1, true, "[" + ok + "]") + "]"), 3,
       "batch test returned 2 case result(s) for 3 submitted case(s)"},
      {"results out of order",
       answer("[" + evaluated(1, true, "[" + ok + "]") + "," + evaluated(0, true, "[" + ok + "]") + "]"), 2,
       "batch test case result 0 carries index 1; results must be in submission order"},
      {"a result without index", answer(one(R"({"outcome":"invalid"})")), 1,
       "batch test case result 0 carries index nothing; results must be in submission order"},
      {"no outcome", answer(one(R"({"index":0,"allow":true})")), 1, "case 0 has no outcome"},
      {"outcome in another letter case", answer(one(R"({"index":0,"outcome":"Evaluated","allow":true})")), 1,
       "case 0 has unknown outcome \"Evaluated\""},
      {"an invalid case with an action", answer(one(R"({"index":0,"outcome":"invalid","actions":[)" + ok + "]}")), 1,
       "invalid case 0 carries 1 action result(s); an invalid case has none"},
      {"an evaluated case without allow", answer(one(R"({"index":0,"outcome":"evaluated","actions":[)" + ok + "]}")),
       1, "evaluated case 0 has no allow decision"},
      {"an evaluated case without actions", answer(one(R"({"index":0,"outcome":"evaluated","allow":true})")), 1,
       "evaluated case 0 has no actions array"},
      {"an evaluated case with two actions", answer(one(evaluated(0, true, "[" + ok + "," + ok + "]"))), 1,
       "evaluated case 0 returned 2 action result(s) for one submitted step"},
      {"decision and actions disagree", answer(one(evaluated(0, false, "[" + ok + "]"))), 1,
       "case 0 reports allow=false but its actions conjoin to true"},
      {"action index wrong", withAction(R"({"index":1)" + ok.substr(ok.find(','))), 1,
       "case 0 action result 0 carries index 1; results must be in submission order"},
      {"action without allow", withAction(R"({"index":0,"determiningRules":[],"firingTaintRules":[],)" + kLists + "}"),
       1, "case 0 action 0 has no allow"},
      {"taintsAll null", withAction(dropList("taintsAll", R"("taintsAll":null)")), 1,
       "case 0 action 0 has no taintsAll"},
      {"determiningRules absent", withAction(dropList("determiningRules", R"("x":1)")), 1,
       "case 0 action 0 has no determiningRules"},
      {"a firing taint rule of kind boundary",
       withAction(action(true, "[]", R"([{"kind":"boundary","boundaryId":"b","id":"r"}])")), 1,
       "case 0 action 0 firingTaintRules[0] has kind \"boundary\", want \"taint\""},
      {"a firing taint rule without taint id", withAction(action(true, "[]", R"([{"boundaryId":"b","id":"r"}])")), 1,
       "case 0 action 0 firingTaintRules[0] has no owner id or rule id"},
      {"a determining rule without rule id",
       withAction(action(true, R"([{"boundaryId":"b","id":"r"},{"boundaryId":"b"}])")), 1,
       "case 0 action 0 determiningRules[1] has no owner id or rule id"},
  };
  // Because no malformed answer is retried, each iteration uses exactly one of the pushed answers.
  for (const auto& c : cases) {
    fake.Push("testBoundaries", Answer::JSON(c.body));
    auto r = client->TestBoundaries(ctx, request(c.cases));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), "bff: malformed server response: " + c.want) << c.name;
    // The error both carries the prefixed text and matches the sentinel through errors::Is.
    EXPECT_TRUE(errors::Is(r.error(), ErrMalformedResponse)) << c.name;
  }
  // A malformed answer is not asked for again.
  EXPECT_EQ(fake.Requests("testBoundaries").size(), std::size(cases));
}

// This is the counterpart of the row that refuses an invalid case with an action. An empty actions
// list passes, and even an allow on an invalid case is kept as given.
TEST_F(TestEval, AnInvalidCaseWithAnEmptyActionsListIsAccepted) {
  fake.Push("testBoundaries", Answer::JSON(answer(R"([{"index":0,"outcome":"invalid","actions":[],"allow":true}])")));
  auto r = client->TestBoundaries(ctx, request(1));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Cases.at(0).Allow, std::optional<bool>(true));  // passed on unchecked
  EXPECT_TRUE(r->Cases.at(0).FieldErrors.empty());
}

// A 413 refusal surfaces as ErrRequestTooLarge. Its details populate tooLargeError, whose
// SizeLimit returns the pair (limit, observed), and only one request is made.
TEST_F(TestEval, ATooLargeRefusalCarriesTheServicesSizesAndIsNotRepeated) {
  fake.Push("testBoundaries", Answer::Error(413, "SYNC_BATCH_TOO_LARGE", "too big",
                                            R"([{"limitBytes":3145728,"observedBytes":4000000}])"));
  auto r = client->TestBoundaries(ctx, request(1));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), ErrRequestTooLarge));
  // errors::As gives a pointer to the tooLargeError inside the error chain, or null when there is
  // none.
  const tooLargeError* t = errors::As<tooLargeError>(r.error());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->SizeLimit(), (std::pair<std::int64_t, std::int64_t>(3145728, 4000000)));
  EXPECT_EQ(fake.Requests("testBoundaries").size(), 1u);
}

// A 504 with BATCH_TIMEOUT becomes an AdvisedError carrying advice about running fewer cases, and
// it is not retried.
TEST_F(TestEval, TheEvaluatorsDeadlineIsAdvisedAndNotRepeated) {
  fake.Push("testBoundaries", Answer::Error(504, "BATCH_TIMEOUT", "slow"));
  auto r = client->TestBoundaries(ctx, request(1));
  ASSERT_FALSE(r.has_value());
  const AdvisedError* a = errors::As<AdvisedError>(r.error());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Advice,
            "the evaluator's deadline expired; run fewer cases per invocation by passing suite paths, e.g. "
            "`boundaries test tests/<subset>`");
  EXPECT_EQ(fake.Requests("testBoundaries").size(), 1u);
}

// The 503 is retried, and the second queued answer succeeds, so the fake records two requests.
TEST_F(TestEval, ATransientFailureIsRepeated) {
  fake.Push("testBoundaries", Answer::Error(503, "UNAVAILABLE", "later"));
  fake.Push("testBoundaries", Answer::JSON(answer("[" + evaluated(0, true, "[" + action(true) + "]") + "]")));
  auto r = client->TestBoundaries(ctx, request(1));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(fake.Requests("testBoundaries").size(), 2u);
}

}  // namespace
}  // namespace ostrel::bff
