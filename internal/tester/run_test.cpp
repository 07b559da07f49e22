// The run over in-process fakes of the store and the evaluator: the local
// checks that come before any request, the packing under the byte budget,
// the one re-pack under the service's limit, and the checks across answers.
#include <filesystem>
#include <mutex>

#include "internal/bff/errors/errors.h"
#include "internal/tester/test_support.h"

namespace ostrel::tester {
namespace {

using namespace testsupport;

// Records every line logged at Debug level, so a test can search for a message and its fields.
struct LogLines {
  std::vector<std::string> lines;
  // The sink captures this, so the LogLines object must outlive the logger. As a member of Runner,
  // it lives for the whole test.
  std::shared_ptr<platform::log::Logger> logger() {
    return std::make_shared<platform::log::Logger>(platform::log::Level::Debug,
                                                  [this](std::string_view l) { lines.emplace_back(l); });
  }
  std::vector<std::string> matching(std::string_view needle) const {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
};

// Wraps ErrRequestTooLarge with a tooLargeError payload, so errors::Is still finds
// ErrRequestTooLarge while sizeLimited reads the limit and the observed size.
errors::Error tooLarge(std::int64_t limit, std::int64_t observed) {
  errors::Error inner = errors::Errorf("%w: POST http://127.0.0.1/x: SYNC_BATCH_TOO_LARGE: big", bff::ErrRequestTooLarge);
  return errors::WithPayload<bff::tooLargeError>(inner.Text(), {inner}, bff::tooLargeError{limit, observed});
}

class Runner : public ::testing::Test {
 protected:
  // One boundary and one taint: these are the 155 resource bytes that the room figures below rely
  // on.
  void SetUp() override {
    store.set.Boundaries["no-exfil"] = boundary("no-exfil");
    store.set.Taints["pii"] = taint("pii");
  }
  // Each call makes a new Tester over the same fakes, so eval.requests and store.loads accumulate
  // across calls unless they are cleared.
  Result<Report> run(const std::vector<std::string>& paths = {}) {
    auto t = New(&store, &eval, w.root(), log.logger());
    return t->Run(ctx, paths);
  }
  // n cases named c0, c1, ... over one fixture of about bytes bytes.
  void bigSuite(int n, std::size_t bytes) {
    // Each case's scenario is the fixture plus the runner's empty context: 9 + bytes + 2 + 13. For
    // 200 bytes that is 224, and case c0 then costs 4 + 224 + 32 = 260.
    w.write("tests/fixtures/big.json", R"({"blob":")" + std::string(bytes, 'x') + R"("})");
    std::string yaml = "defaults: {step: fixtures/big.json}\ncases:\n";
    for (int i = 0; i < n; ++i) yaml += "- name: c" + std::to_string(i) + "\n  expect: {allow: true}\n";
    w.write("tests/big.yaml", yaml);
  }
  // tests/fixtures/a.json, b.json and c.json of 4 MiB each, x-filled: fewer
  // than three fit in what the run holds. Returns the fill's length.
  std::size_t fixturesOf4MiB() {
    const std::size_t pad = 4u << 20;
    for (const char* name : {"a", "b", "c"}) {
      w.write(std::string("tests/fixtures/") + name + ".json", R"({"blob": ")" + std::string(pad, 'x') + R"("})");
    }
    return pad;
  }
  // The number of cases in each request the evaluator received, in order.
  std::vector<std::size_t> requestSizes() const {
    std::vector<std::size_t> out;
    for (const auto& r : eval.requests) out.push_back(r.Cases.size());
    return out;
  }

  WorkDir w;
  FakeStore store;
  FakeEvaluator eval;
  LogLines log;
  Context ctx;
};

// Fills TaintID or BoundaryID according to kind, as in the assertion tests.
domain::RuleRef rule(const std::string& kind, const std::string& owner, const std::string& id) {
  domain::RuleRef r;
  r.Kind = kind;
  (kind == "taint" ? r.TaintID : r.BoundaryID) = owner;
  r.ID = id;
  return r;
}

TEST_F(Runner, SendsEveryCaseWithTheWholeSetAndReportsEachOutcome) {
  w.write("tests/fixtures/step.json", kStep);
  w.write("tests/a.yaml", R"(name: Exfiltration
defaults: {step: fixtures/step.json}
cases:
- name: blocks external send
  expect: {allow: false, firingBoundaries: [no-exfil/block-external-send], firingTaints: []}
- name: allows internal send
  set: {resource.attributes.toolName: internal}
  taints: []
  expect: {allow: true}
)");
  // This suite has no name key, so it is reported as b, after tests/b.yaml.
  w.write("tests/b.yaml", "cases:\n- name: only\n  step: fixtures/step.json\n  expect: {allow: true}\n");
  // Every case is denied by no-exfil/block-external-send. Only the first case, which expects that
  // denial and no taint rule, passes; the other two expect allow and fail on the decision alone.
  eval.script = [](int, const domain::BoundaryTest& test) -> Result<domain::BoundaryTestResult> {
    auto r = FakeEvaluator::allowAll(test);
    // Every case is denied by the same rule.
    for (auto& c : r.Cases) {
      c.Allow = false;
      c.Actions[0].Allow = false;
      c.Actions[0].DeterminingRules = {rule("boundary", "no-exfil", "block-external-send")};
    }
    return r;
  };
  auto rep = run();
  ASSERT_TRUE(rep.has_value()) << rep.error().Text();

  // Three small cases share one request, and its resources equal the store's set.
  ASSERT_EQ(eval.requests.size(), 1u);
  const domain::BoundaryTest& sent = eval.requests[0];
  EXPECT_EQ(sent.Resources, store.set);
  ASSERT_EQ(sent.Cases.size(), 3u);
  EXPECT_EQ(sent.Cases[0].Name, "blocks external send");
  EXPECT_EQ(sent.Cases[2].Name, "only");
  EXPECT_EQ(sent.Cases[0].Scenario,
            R"({"action":{"id":"execute_tool"},"context":{"operation":{"name":"execute_tool"},)"
            R"("output":{"toolName":"send_email"}},"resource":{"attributes":{"size":12.50,"toolName":"send_email"}},)"
            R"("startingTaints":["pii"]})");
  // The case that declares an empty taint list sends no startingTaints member.
  EXPECT_EQ(sent.Cases[1].Scenario.find("startingTaints"), std::string::npos);

  ASSERT_EQ(rep->Suites.size(), 2u);
  EXPECT_EQ(rep->Suites[0].Name, "Exfiltration");
  EXPECT_EQ(rep->Suites[0].Path, "tests/a.yaml");
  EXPECT_EQ(rep->Suites[1].Name, "b");
  ASSERT_EQ(rep->Suites[0].Cases.size(), 2u);
  EXPECT_TRUE(rep->Suites[0].Cases[0].Passed());
  EXPECT_EQ(rep->Suites[0].Cases[0].Outcome, "evaluated");
  EXPECT_EQ(rep->Suites[0].Cases[0].Allow, std::optional<bool>(false));
  ASSERT_EQ(rep->Suites[0].Cases[1].Failures.size(), 1u);
  EXPECT_EQ(rep->Suites[0].Cases[1].Failures[0].Message, "expected allow=true, got allow=false");
  EXPECT_EQ(rep->Suites[1].Cases.at(0).Name, "only");
  // Setting one toolName field without the other gives one warning, which names the suite's path
  // and the case.
  EXPECT_EQ(rep->Warnings,
            (std::vector<std::string>{"tests/a.yaml: case \"allows internal send\": set "
                                      "\"resource.attributes.toolName\" without \"context.output.toolName\" — rules "
                                      "matching on \"context.output.toolName\" will not see the change"}));
  EXPECT_EQ(rep->Summary.Suites, 2);
  EXPECT_EQ(rep->Summary.Cases, 3);
  EXPECT_EQ(rep->Summary.Passed, 1);
  EXPECT_EQ(rep->Summary.Failed, 2);
  EXPECT_EQ(rep->Summary.Requests, 1);
  EXPECT_FALSE(rep->Summary.OK());
}

TEST_F(Runner, ReferencesAreCheckedAgainstTheLocalResourcesBeforeAnythingIsSent) {
  w.write("tests/f.json", "{}");
  // A disabled boundary, to show that a reference only needs its owner to exist.
  store.set.Boundaries["off"] = boundary("off");
  store.set.Boundaries["off"].Enabled = false;
  struct C {
    const char* name;
    std::string expect;  // the case's lines after its step
    std::string want;    // empty: accepted
  };
  // Every refusal starts with the sentinel's text, then the suite path and the case name.
  const std::string where = "tester: invalid test suite: tests/s.yaml: case \"a\": ";
  // Reserved taint ids pass in any letter case and need no declaration, both as declared taints
  // and as taint-rule owners, but never as boundary owners. A taint id used as a boundary owner is
  // refused.
  const C cases[] = {
      {"an unknown declared taint", "  taints: [pii, ghost]\n  expect: {allow: true}\n",
       where + "taints names \"ghost\", which no file in taints/ declares (a taint's id is the label its definition "
               "applies)"},
      {"reserved taints in any letter case", "  taints: [SYSTEM.CC_SENSITIVE_ACCESSED, system.pii, pii]\n"
                                             "  expect: {allow: true}\n",
       ""},
      {"a reserved owner of a boundary rule", "  expect: {allow: true, firingBoundaries: [SYSTEM.X/r]}\n",
       where + "SYSTEM.X/r names \"SYSTEM.X\", which is not in boundaries/"},
      {"a reserved owner of a taint rule", "  expect: {allow: true, firingTaints: [SYSTEM.X/r]}\n", ""},
      {"a taint as a boundary owner", "  expect: {allow: true, notFiringBoundaries: [pii/r]}\n",
       where + "pii/r names \"pii\", which is not in boundaries/"},
      {"an unknown taint owner", "  expect: {allow: true, firingTaints: [pii/r], notFiringTaints: [ghost/r]}\n",
       where + "ghost/r names \"ghost\", which is not in taints/"},
      {"owners compared exactly", "  expect: {allow: true, firingBoundaries: [No-Exfil/r]}\n",
       where + "No-Exfil/r names \"No-Exfil\", which is not in boundaries/"},
      {"rule ids are not checked; a disabled boundary counts",
       "  expect: {allow: true, firingBoundaries: [no-exfil/misspelt, off/r]}\n", ""},
  };
  // Each row rewrites tests/s.yaml and runs again. An accepted row must send exactly one request,
  // and a refused row none.
  for (const auto& c : cases) {
    eval.requests.clear();
    w.write("tests/s.yaml", "cases:\n- name: a\n  step: f.json\n" + c.expect);
    auto rep = run();
    if (c.want.empty()) {
      EXPECT_TRUE(rep.has_value()) << c.name << ": " << rep.error().Text();
      EXPECT_EQ(eval.requests.size(), 1u) << c.name;
      continue;
    }
    ASSERT_FALSE(rep.has_value()) << c.name;
    EXPECT_EQ(rep.error().Text(), c.want) << c.name;
    EXPECT_TRUE(errors::Is(rep.error(), ErrInvalidSuite)) << c.name;
    EXPECT_TRUE(eval.requests.empty()) << c.name;
  }
}

TEST_F(Runner, LocalFailuresComeInOrderAndSendNothing) {
  // A bad suite is reported before the local resources are read.
  w.write("tests/s.yaml", "cases: []\n");
  // An empty case list is refused before the store is loaded.
  auto badSuite = run();
  ASSERT_FALSE(badSuite.has_value());
  EXPECT_TRUE(errors::Is(badSuite.error(), ErrInvalidSuite));
  EXPECT_EQ(store.loads, 0);

  // The store's own error comes back unchanged, after the suites were parsed.
  w.write("tests/s.yaml", "cases:\n- name: a\n  step: missing.json\n  taints: [ghost]\n  expect: {allow: true}\n");
  // The suite now also names a missing fixture and an unknown taint, yet the store's error wins,
  // because the store is read first.
  const errors::Error interrupted = errors::New("store: previous pull was interrupted; local data may be incomplete");
  store.failure = errors::Errorf("%w: re-run 'pull' before diff/push (dir %s)", interrupted, w.root());
  auto storeFailed = run();
  ASSERT_FALSE(storeFailed.has_value());
  // The run must return this very error, not a rewrapped one.
  EXPECT_TRUE(storeFailed.error().SameAs(store.failure));
  EXPECT_EQ(store.loads, 1);

  // References are checked before any fixture is read.
  store.failure = errors::Error();
  // The store is healthy again: the unknown taint is reported rather than the missing fixture,
  // because references are checked first.
  auto unknownTaint = run();
  ASSERT_FALSE(unknownTaint.has_value());
  EXPECT_TRUE(errors::Is(unknownTaint.error(), ErrInvalidSuite)) << unknownTaint.error().Text();

  // Every fixture is built before the first request.
  w.write("tests/f.json", "{}");
  // Case a is valid and b names a missing fixture; b's failure arrives before a is sent.
  w.write("tests/s.yaml", "cases:\n- name: a\n  step: f.json\n  expect: {allow: true}\n"
                          "- name: b\n  step: missing.json\n  expect: {allow: true}\n");
  auto badFixture = run();
  ASSERT_FALSE(badFixture.has_value());
  EXPECT_TRUE(errors::Is(badFixture.error(), ErrInvalidFixture));
  EXPECT_TRUE(eval.requests.empty());
}

// ---- fixtures over the budget ----

// The resources of SetUp are 155 bytes, so a case must fit in the budget less
// those and the 128-byte request allowance.
constexpr std::int64_t kRoom = kRequestBudget - 155 - 128;

// A fixture of the given size whose bytes are NULs: sparse, so it costs no
// disk, and not JSON, so decoding it would fail as an invalid fixture.
void sparseFixture(const WorkDir& w, const std::string& rel, std::int64_t size) {
  // write returns the file's path, and resize_file extends the file to size bytes without writing
  // them.
  std::filesystem::resize_file(w.write(rel, ""), static_cast<std::uintmax_t>(size));
}

// Fifty cases share the fixture, yet the error names c0, because packing stops at the first case
// that is too large. NUL bytes would fail to decode, so ErrSuiteTooLarge rather than
// ErrInvalidFixture shows the file was never decoded.
TEST_F(Runner, AFixtureOverTheBudgetIsRefusedFromItsSizeUnread) {
  sparseFixture(w, "tests/fixtures/big.json", kRequestBudget + 1);
  std::string yaml = "defaults: {step: fixtures/big.json}\ncases:\n";
  for (int i = 0; i < 50; ++i) yaml += "- name: c" + std::to_string(i) + "\n  expect: {allow: true}\n";
  w.write("tests/s.yaml", yaml);
  auto rep = run();
  ASSERT_FALSE(rep.has_value());
  // The expected size is 4 for "c0" quoted, then the file's size, then the 32-byte case allowance.
  EXPECT_TRUE(errors::Is(rep.error(), ErrSuiteTooLarge)) << rep.error().Text();
  // The fixture's size stands in for the scenario it would encode.
  EXPECT_EQ(rep.error().Text(), "tester: suite too large: case \"c0\" is " +
                                    std::to_string(4 + (kRequestBudget + 1) + 32) +
                                    " bytes; a single case must fit in " + std::to_string(kRoom));
  EXPECT_TRUE(eval.requests.empty());
}

TEST_F(Runner, WhatWouldBeReportedBeforeAnOversizedCaseStillIs) {
  // A fixture of exactly the budget is read, decoded and measured as sent:
  // the runner adds an empty context ("context":{} and a comma, 13 bytes).
  const std::string atBudget = R"({"blob":")" + std::string(kRequestBudget - 11, 'x') + R"("})";
  // 9 bytes of opening, budget - 11 x's and 2 closing bytes come to exactly the budget.
  ASSERT_EQ(static_cast<std::int64_t>(atBudget.size()), kRequestBudget);
  w.write("tests/fixtures/at-budget.json", atBudget);
  sparseFixture(w, "tests/fixtures/big.json", std::int64_t{1} << 30);
  auto suite = [&](const std::string& first, const std::string& second) {
    w.write("tests/s.yaml", "cases:\n- {name: c0, step: " + first + ", expect: {allow: true}}\n- {name: c1, step: " +
                                second + ", expect: {allow: true}}\n");
  };
  struct C {
    const char* name;
    std::string first, second;
    bool bigResources;
    const errors::Error* value;
    std::string text;
  };
  // First row: c0's fixture is over the budget, yet c1's missing fixture is reported, because
  // every case is built before packing. Second row: c0 decodes to budget + 13 bytes and is refused
  // before c1, though c1's fixture is 1 GiB. Third row: a boundary rule of budget bytes leaves no
  // room, and that is refused before any case is measured against it.
  const C cases[] = {
      {"a later case's missing fixture", "fixtures/big.json", "missing.json", false, &ErrInvalidFixture,
       "tester: invalid step fixture: tests/s.yaml: case \"c1\": stat step missing.json: "},
      {"an earlier case measured as too large", "fixtures/at-budget.json", "fixtures/big.json", false,
       &ErrSuiteTooLarge,
       "tester: suite too large: case \"c0\" is " + std::to_string(4 + kRequestBudget + 13 + 32) +
           " bytes; a single case must fit in " + std::to_string(kRoom)},
      {"resources that leave no room", "fixtures/big.json", "fixtures/big.json", true, &ErrPackTooLarge,
       "tester: boundary pack too large: the boundaries alone are "},
  };
  for (const auto& c : cases) {
    suite(c.first, c.second);
    // Reset before each row, so only the third row carries the huge boundary.
    store.set.Boundaries.erase("huge");
    if (c.bigResources) {
      auto huge = boundary("huge");
      huge.Rules = {entities::Rule{std::string(kRequestBudget, 'x')}};
      store.set.Boundaries["huge"] = huge;
    }
    auto rep = run();
    ASSERT_FALSE(rep.has_value()) << c.name;
    EXPECT_TRUE(errors::Is(rep.error(), *c.value)) << c.name << ": " << rep.error().Text();
    // Only the prefix is compared, because the rest holds an OS message or a resource size not
    // fixed here.
    EXPECT_EQ(rep.error().Text().substr(0, c.text.size()), c.text) << c.name;
    EXPECT_TRUE(eval.requests.empty()) << c.name;
  }
}

// ---- cases built when their request is sent ----

// Fixtures of 3 MiB, one case per request: the fixtures come and go from
// memory, and every case is sent exactly as its fixture and patches encode it.
TEST_F(Runner, CasesOverManyLargeFixturesAreEachSentAsTheirFixtureEncodes) {
  // No two of these cases fit in one request, so six requests carry one case each. The steps
  // alternate, so a fixture that was let go must be read again.
  const std::size_t pad = 3u << 20;
  for (const char* name : {"a", "b", "c"}) {
    w.write(std::string("tests/fixtures/") + name + ".json", R"({"blob": ")" + std::string(pad, name[0]) + R"("})");
  }
  std::string yaml = "cases:\n";
  const char* steps[] = {"a", "b", "c", "a", "c", "b"};
  for (int i = 0; i < 6; ++i) {
    // Each case sets n to its own index, so a case sent with another case's scenario would show.
    yaml += "- {name: c" + std::to_string(i) + ", step: fixtures/" + steps[i] + ".json, set: {n: " + std::to_string(i) +
            "}, expect: {allow: true}}\n";
  }
  w.write("tests/s.yaml", yaml);
  auto rep = run();
  ASSERT_TRUE(rep.has_value()) << rep.error().Text();
  ASSERT_EQ(eval.requests.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(eval.requests[i].Cases.size(), 1u) << i;
    EXPECT_EQ(eval.requests[i].Cases[0].Name, "c" + std::to_string(i));
    // EXPECT_TRUE on the comparison keeps a failure from printing two 3 MiB strings. The scenario
    // has the fixture's member, the empty context and n, in that order.
    EXPECT_TRUE(eval.requests[i].Cases[0].Scenario ==
                R"({"blob":")" + std::string(pad, steps[i][0]) + R"(","context":{},"n":)" + std::to_string(i) + "}")
        << i;
  }
  EXPECT_EQ(rep->Summary.Passed, 6);
  // Six warnings: one per case, although every case is built once to measure it and again to send
  // it.
  EXPECT_EQ(rep->Warnings.size(), 6u);
}

// Fixtures of 4 MiB: by the time the second case is sent its fixture is no
// longer held and is read again; changed since it was measured, it is refused
// instead of being sent as something else.
TEST_F(Runner, AFixtureChangedBeforeItsRequestIsSentIsRefused) {
  const std::size_t pad = fixturesOf4MiB();
  w.write("tests/s.yaml", "cases:\n- {name: c0, step: fixtures/a.json, expect: {allow: true}}\n"
                          "- {name: c1, step: fixtures/b.json, expect: {allow: true}}\n"
                          "- {name: c2, step: fixtures/c.json, expect: {allow: true}}\n");
  // The fake numbers its calls from 1. While the first request is out, b.json is rewritten with
  // the same length and a different fill, so only its content changes.
  eval.script = [&](int call, const domain::BoundaryTest& test) -> Result<domain::BoundaryTestResult> {
    if (call == 1) w.write("tests/fixtures/b.json", R"({"blob": ")" + std::string(pad, 'y') + R"("})");
    return FakeEvaluator::allowAll(test);
  };
  auto rep = run();
  ASSERT_FALSE(rep.has_value());
  EXPECT_TRUE(errors::Is(rep.error(), ErrInvalidFixture)) << rep.error().Text();
  EXPECT_EQ(rep.error().Text(), "tester: invalid step fixture: tests/s.yaml: case \"c1\": read step fixtures/b.json: "
                                "the file changed during the run");
  // Only c0's request went out; c1 failed while it was being built for the second request.
  EXPECT_EQ(eval.requests.size(), 1u);
}

// Two cases share a.json under two spellings, with b.json and c.json between
// them; a.json is let go and read again for the later case, which is refused
// when the file changed after the first one was sent.
TEST_F(Runner, AFixtureChangedBetweenTwoCasesThatShareItIsRefused) {
  const std::size_t pad = fixturesOf4MiB();
  w.write("tests/s.yaml", "cases:\n- {name: c0, step: fixtures/a.json, expect: {allow: true}}\n"
                          "- {name: c1, step: fixtures/b.json, expect: {allow: true}}\n"
                          "- {name: c2, step: fixtures/c.json, expect: {allow: true}}\n"
                          "- {name: c3, step: ./fixtures//a.json, expect: {allow: true}}\n");
  // a.json changes while c0's request is out. c1 and c2 are sent, and c3, which names a.json as
  // ./fixtures//a.json, is refused while its request is built.
  eval.script = [&](int call, const domain::BoundaryTest& test) -> Result<domain::BoundaryTestResult> {
    if (call == 1) w.write("tests/fixtures/a.json", R"({"blob": ")" + std::string(pad, 'y') + R"("})");
    return FakeEvaluator::allowAll(test);
  };
  auto rep = run();
  ASSERT_FALSE(rep.has_value());
  EXPECT_TRUE(errors::Is(rep.error(), ErrInvalidFixture)) << rep.error().Text();
  // The error keeps the step as the suite spelled it.
  EXPECT_EQ(rep.error().Text(), "tester: invalid step fixture: tests/s.yaml: case \"c3\": read step ./fixtures//a.json: "
                                "the file changed during the run");
  EXPECT_EQ(eval.requests.size(), 3u);
}

// ---- packing ----

domain::TestCase caseOfSize(const std::string& name, std::int64_t size) {
  // Quoted name, the scenario {"p":"..."} and the 32-byte allowance.
  const std::int64_t fill = size - static_cast<std::int64_t>(name.size() + 2) - 32 - 8;
  EXPECT_GE(fill, 0);
  // For name c0 and size 600, fill is 600 - 4 - 32 - 8 = 556 x's.
  return domain::TestCase{name, R"({"p":")" + std::string(static_cast<std::size_t>(fill), 'x') + R"("})"};
}

TEST(Packing, CasesFillRequestsInOrderUpToTheRoom) {
  using Chunks = std::vector<std::vector<std::size_t>>;
  struct C {
    const char* name;
    std::vector<std::int64_t> sizes;
    Chunks want;
  };
  // 600 + 300 fits in 1000, and 200 more would make 1100. A case of 1000 fills the room, so 50
  // opens a new request. 500 + 500 is exactly 1000 and still fits.
  const C cases[] = {
      {"a case that no longer fits opens the next request", {600, 300, 200}, {{0, 1}, {2}}},
      {"a case as large as the room fits alone", {1000, 50}, {{0}, {1}}},
      {"exactly full", {500, 500, 60}, {{0, 1}, {2}}},
      {"all in one", {100, 100, 100}, {{0, 1, 2}}},
  };
  // Resources of 200 bytes and the request allowance leave a room of 1000.
  for (const auto& c : cases) {
    std::vector<domain::TestCase> tcs;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) tcs.push_back(caseOfSize("c" + std::to_string(i), c.sizes[i]));
    // Checks the helper's arithmetic before the plans depend on it.
    for (std::size_t i = 0; i < tcs.size(); ++i) ASSERT_EQ(caseSize(tcs[i]), c.sizes[i]) << c.name;
    auto plan = planChunks(200, tcs, 1328);
    ASSERT_TRUE(plan.has_value()) << c.name << ": " << plan.error().Text();
    EXPECT_EQ(*plan, c.want) << c.name;
  }
}

TEST(Packing, WhatCannotFitIsRefusedBeforeAnythingIsSent) {
  // 1001 is one byte over the room of 1328 - 200 - 128 = 1000. The error names that case even
  // though c0 before it fits.
  auto oneByteOver = planChunks(200, {caseOfSize("c0", 100), caseOfSize("big", 1001)}, 1328);
  ASSERT_FALSE(oneByteOver.has_value());
  EXPECT_TRUE(errors::Is(oneByteOver.error(), ErrSuiteTooLarge));
  EXPECT_EQ(oneByteOver.error().Text(), "tester: suite too large: case \"big\" is 1001 bytes; a single case must fit in 1000");

  // 1200 + 128 exceeds 1328, leaving no room before any case is looked at.
  auto noRoom = planChunks(1200, {caseOfSize("c0", 100)}, 1328);
  ASSERT_FALSE(noRoom.has_value());
  EXPECT_TRUE(errors::Is(noRoom.error(), ErrPackTooLarge));
  EXPECT_EQ(noRoom.error().Text(),
            "tester: boundary pack too large: the boundaries alone are 1200 bytes, over the 1328-byte request budget");
}

TEST(Packing, TheResourceAllowanceCountsEveryResourceButReservedTaints) {
  domain::ResourceSet set;
  set.Taints["t1"] = taint("t1");              // {"id":"t1","enabled":true}: 26 bytes
  // A reserved taint, left out of the sum.
  set.Taints["SYSTEM.pii"] = taint("SYSTEM.pii");
  set.Variables["v"].Name = "v";
  set.Variables["v"].Kind = "param";
  set.Variables["v"].Data.Type = "int";
  set.Variables["v"].Data.Value = "7";        // {"name":"v","kind":"param","data":{"type":"int","value":7}}: 59
  auto size = candidateSize(set);
  ASSERT_TRUE(size.has_value()) << size.error().Text();
  // 26 + 1 for t1, 59 + 1 for v; SYSTEM.pii adds nothing.
  EXPECT_EQ(*size, 27 + 60);

  // With kind set, this variable fails to marshal, and the error names the kind and the key.
  set.Variables["v"].Kind = "set";
  auto bad = candidateSize(set);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text().rfind("size variable v: ", 0), 0u) << bad.error().Text();

  // a\"b quotes to 6 bytes, the scenario {} is 2, and 32 is the case allowance.
  EXPECT_EQ(caseSize(domain::TestCase{"a\"b", "{}"}), 6 + 2 + 32);
}

// ---- evaluation ----

TEST_F(Runner, ARefusalWithALowerLimitRepacksEveryCaseOnce) {
  // Three cases of about 2 MB: two share the first request and the third goes alone. The second
  // request is refused with a 3 MiB limit, under which each case needs a request of its own.
  bigSuite(3, 2'000'000);
  eval.script = [](int call, const domain::BoundaryTest& test) -> Result<domain::BoundaryTestResult> {
    if (call == 2) return errors::Fail(tooLarge(3'145'728, 4'000'321));
    return FakeEvaluator::allowAll(test);
  };
  auto rep = run();
  ASSERT_TRUE(rep.has_value()) << rep.error().Text();
  // Two cases fit under 5 MiB, one under 3 MiB; everything is sent again from the first.
  EXPECT_EQ(requestSizes(), (std::vector<std::size_t>{2, 1, 1, 1, 1}));
  EXPECT_EQ(rep->Summary.Requests, 5);
  EXPECT_EQ(rep->Summary.Passed, 3);
  auto repack = log.matching("re-packing the suite");
  ASSERT_EQ(repack.size(), 1u);
  // The line gives the stated limit, the observed size and the new budget.
  EXPECT_NE(repack[0].find("serverLimit=3145728 observed=4000321 budget=3145728"), std::string::npos) << repack[0];
  // Only the refused request logs a failure, as chunk 2 of 2 of the first plan.
  EXPECT_EQ(log.matching("test chunk failed").size(), 1u);
  EXPECT_NE(log.matching("test chunk failed")[0].find("chunk=2 of=2"), std::string::npos);
}

TEST_F(Runner, RefusalsThatAreNotRepacked) {
  struct C {
    const char* name;
    errors::Error first;                  // the refusal of the first request
    std::optional<errors::Error> second;  // the refusal after a re-pack, if any
    std::vector<std::size_t> sent;
    const errors::Error* value;
    std::string text;  // empty: the refusal itself is returned
  };
  // A limit at the budget, no limit, or a zero limit is returned as it is after one request. A
  // second refusal after a re-pack is not re-packed again. A limit of 400 leaves 400 - 155 - 128 =
  // 117 bytes for cases of 260, and a limit of 100 is below the resources alone.
  const C cases[] = {
      {"a limit at the budget", tooLarge(5'242'880, 6'000'000), std::nullopt, {3}, &bff::ErrRequestTooLarge, ""},
      {"no limit stated", errors::Errorf("%w: POST x: status 413", bff::ErrRequestTooLarge), std::nullopt, {3},
       &bff::ErrRequestTooLarge, ""},
      {"a zero limit", tooLarge(0, 6'000'000), std::nullopt, {3}, &bff::ErrRequestTooLarge, ""},
      {"a second refusal", tooLarge(3'145'728, 4'000'000), tooLarge(2'000, 2'500), {3, 3}, &bff::ErrRequestTooLarge,
       ""},
      // The room: the stated limit less the resources (155 bytes) and the request allowance.
      {"a limit below one case", tooLarge(400, 4'000'000), std::nullopt, {3}, &ErrSuiteTooLarge,
       "tester: suite too large: case \"c0\" is 260 bytes; a single case must fit in 117"},
      {"a limit below the resources", tooLarge(100, 4'000'000), std::nullopt, {3}, &ErrPackTooLarge,
       "tester: boundary pack too large: the boundaries alone are 155 bytes, over the 100-byte request budget"},
  };
  // Three cases of 260 bytes each, which fit in one request.
  bigSuite(3, 200);
  for (const auto& c : cases) {
    eval.requests.clear();
    // Any request after the first fails, either with the row's second refusal or with an error no
    // row expects.
    eval.script = [&c](int call, const domain::BoundaryTest&) -> Result<domain::BoundaryTestResult> {
      if (call == 1) return errors::Fail(c.first);
      return errors::Fail(c.second ? *c.second : errors::New("unexpected request"));
    };
    auto rep = run();
    ASSERT_FALSE(rep.has_value()) << c.name;
    EXPECT_EQ(requestSizes(), c.sent) << c.name;
    EXPECT_TRUE(errors::Is(rep.error(), *c.value)) << c.name << ": " << rep.error().Text();
    if (c.text.empty()) {
      // Checks identity, not just the sentinel: the refusal comes back unwrapped.
      EXPECT_TRUE(rep.error().SameAs(c.second ? *c.second : c.first)) << c.name;
    } else {
      EXPECT_EQ(rep.error().Text(), c.text) << c.name;
    }
  }
}

TEST_F(Runner, AnswersMustAgreeWithEachOtherAndWithTheCasesSent) {
  // Two cases of about 3 MB need two requests, so their answers can be compared.
  bigSuite(2, 3'000'000);
  eval.script = [](int call, const domain::BoundaryTest& test) -> Result<domain::BoundaryTestResult> {
    // The first answer reports one compiled boundary and later answers two.
    return FakeEvaluator::allowAll(test, call == 1 ? 1 : 2);
  };
  auto counts = run();
  ASSERT_FALSE(counts.has_value());
  EXPECT_TRUE(errors::Is(counts.error(), bff::ErrMalformedResponse));
  EXPECT_EQ(counts.error().Text(), "bff: malformed server response: chunk 2 of 2 compiled 2 boundaries and 0 taints, "
                                   "earlier chunks compiled 1 and 0");

  eval.script = [](int call, const domain::BoundaryTest& test) -> Result<domain::BoundaryTestResult> {
    auto r = FakeEvaluator::allowAll(test);
    // One answer comes back with no cases, so two submitted cases yield one result.
    if (call == 2) r.Cases.clear();
    return r;
  };
  eval.requests.clear();
  auto missing = run();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "bff: malformed server response: got 1 case result(s) for 2 submitted case(s)");
}

TEST_F(Runner, AFailedRequestIsReturnedAsItIs) {
  w.write("tests/f.json", "{}");
  w.write("tests/s.yaml", "cases:\n- name: a\n  step: f.json\n  expect: {allow: true}\n");
  // A failure other than a size refusal is never re-packed: one request, and the error is returned
  // as it is.
  const errors::Error down = errors::Errorf("%w: POST x: status 503", bff::ErrServiceUnavailable);
  eval.script = [&](int, const domain::BoundaryTest&) -> Result<domain::BoundaryTestResult> {
    return errors::Fail(down);
  };
  auto rep = run();
  ASSERT_FALSE(rep.has_value());
  EXPECT_TRUE(rep.error().SameAs(down));
  EXPECT_EQ(eval.requests.size(), 1u);
  ASSERT_EQ(log.matching("test chunk failed").size(), 1u);
  // The failure log names the chunk and how many chunks the plan had.
  EXPECT_NE(log.matching("test chunk failed")[0].find("chunk=1 of=1"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::tester
