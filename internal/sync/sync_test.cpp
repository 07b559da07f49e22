/*
 * Tests drive Syncer through a scripted FakeStore and FakeRemote under a FakeClock. The clock
 * records sleeps instead of waiting, so every wait can be asserted exactly. Harness wires these
 * together, installs fixed backoffs and captures log output, which count searches. The tests cover
 * plan building, backoff ranges, sleep, pull approval, diff errors, and the validate and push
 * retry loops. They also cover health submission, attachment, polling and page reads, and the
 * idempotency key.
 */
#include "internal/sync/sync.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "internal/bff/errors/errors.h"

namespace ostrel::sync {
namespace {

using namespace std::chrono_literals;
using platform::context::FakeClock;

// Builds an enabled boundary with one rule; varying the rule text tells the old and new sides of a
// change apart.
entities::Boundary boundary(std::string id, std::string rule = "permit;") {
  entities::Boundary b;
  b.ID = std::move(id);
  b.Enabled = true;
  b.Severity = "high";
  b.Enforcement = "block";
  b.Rules = {{std::move(rule)}};
  return b;
}

// Counts loads, fails every load while loadErr is set, and records each saved set in order.
class FakeStore : public Store {
 public:
  domain::ResourceSet set;
  Error loadErr;
  int loads = 0;
  std::vector<domain::ResourceSet> saved;
  Result<domain::ResourceSet> Load(const Context&) override {
    ++loads;
    if (loadErr) return errors::Fail(loadErr);
    return set;
  }
  Status Save(const Context&, const domain::ResourceSet& s) override {
    saved.push_back(s);
    return {};
  }
};

// Counts each call and records the base versions, batches, keys and expected bases it receives, so
// tests can check what was sent.
class FakeRemote : public Remote {
 public:
  // Each call takes the next scripted answer; the last one repeats.
  std::deque<Result<domain::DiffResult>> diffs;
  std::deque<Status> applies;
  std::deque<Result<domain::VerifyResult>> validations;
  domain::ResourceSet account;
  int diffCalls = 0, applyCalls = 0, validateCalls = 0, getCalls = 0;
  std::vector<std::string> appliedBase;
  std::vector<domain::BatchApply> appliedBatches;

  // Returns the front answer but never removes the last one. A one-element queue therefore answers
  // every call, and the queue must not be empty.
  template <class T>
  static T next(std::deque<T>& q) {
    T v = q.front();
    if (q.size() > 1) q.pop_front();
    return v;
  }
  Status BatchApply(const Context&, const domain::BatchApply& b, const std::string& base) override {
    ++applyCalls;
    appliedBase.push_back(base);
    appliedBatches.push_back(b);
    return next(applies);
  }
  Result<domain::ResourceSet> BatchGet(const Context&) override {
    ++getCalls;
    return account;
  }
  Result<domain::DiffResult> DiffManifest(const Context&, const domain::Manifest&) override {
    ++diffCalls;
    return next(diffs);
  }
  Result<domain::VerifyResult> Validate(const Context&, const domain::BatchApply&, const std::string&) override {
    ++validateCalls;
    return next(validations);
  }
  std::deque<Result<domain::Verification>> verifies;
  std::deque<Result<domain::Verification>> runs;
  std::vector<std::string> keys, expectedBases;
  int runCalls = 0, findingsCalls = 0;
  // When set, answers the findings read in place of the second page below.
  std::function<Result<domain::Verification>(const domain::Verification&)> findings;
  // By default appends one "page2" finding and clears the token, so a single findings read
  // completes the run.
  Result<domain::Verification> VerificationFindings(const Context&, const domain::Verification& v) override {
    ++findingsCalls;
    if (findings) return findings(v);
    domain::Verification full = v;
    full.Findings.push_back(domain::Finding{.Code = "page2", .Severity = "warning"});
    full.NextPageToken.clear();
    return full;
  }
  Result<domain::Verification> VerificationRun(const Context&, const std::string&, const std::string&,
                                               const std::string& expect) override {
    ++runCalls;
    expectedBases.push_back(expect);
    return next(runs);
  }
  Result<domain::Verification> Verify(const Context&, const domain::BatchApply&, const std::string&,
                                      const std::string& key) override {
    keys.push_back(key);
    return next(verifies);
  }
};

// One added boundary "b1", which exists locally, so the plan holds exactly one entry at the given
// base version.
domain::DiffResult diffAdding(std::string key, std::string base = "v1") {
  domain::DiffResult d;
  d.BaseVersion = std::move(base);
  d.Added.push_back({"boundaries", std::move(key)});
  return d;
}

// A diff with no changes; only its base version differs from case to case.
domain::DiffResult emptyDiff(std::string base = "v2") {
  domain::DiffResult d;
  d.BaseVersion = std::move(base);
  return d;
}

// Wraps ErrBaseVersionConflict so that errors::Is matches it through the added text.
Error conflict() { return errors::Errorf("%w: POST x: moved", bff::ErrBaseVersionConflict); }

struct Harness {
  FakeStore store;
  FakeRemote remote;
  FakeClock clock;
  std::string logs;
  std::unique_ptr<Syncer> syncer;
  // Every context carries the fake clock, so sleeps and deadlines run on it.
  Context ctx = Context().WithClock(clock);
  Harness() {
    auto lg = std::make_shared<platform::log::Logger>(platform::log::Level::Debug,
                                                     [this](std::string_view l) { logs += l; });
    syncer = std::move(*NewSyncer(&store, &remote, lg));
    // Fixed delays make the waits exact; the jitter ranges are tested on their own.
    syncer->SetBackoff([](int n) { return Duration(300ms) * (1 << n); }, [](int) { return Duration(1s); });
    // One local boundary keeps the manifest non-empty, so health submits instead of returning
    // NothingToCheck.
    store.set.Boundaries["b1"] = boundary("b1");
  }
  int count(std::string_view needle) const {
    int n = 0;
    // Resumes one character after each match, so overlapping occurrences are counted too.
    for (std::size_t p = logs.find(needle); p != std::string::npos; p = logs.find(needle, p + 1)) ++n;
    return n;
  }
};

TEST(NewSyncer, RefusesAMissingLogger) {
  FakeStore s;
  FakeRemote r;
  auto res = NewSyncer(&s, &r, nullptr);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Text(), "sync: logger is required");
}

TEST(BuildPlan, SortsSkipsReservedAndKeepsMissingValuesEmpty) {
  domain::ResourceSet local;
  local.Boundaries["b-10"] = boundary("b-10");
  local.Boundaries["b-2"] = boundary("b-2", "new");
  domain::DiffResult d;
  d.BaseVersion = "rev-9";
  // Keys "system.audit" and "SYSTEM.x" are expected to be dropped while "SYS" stays. The expected
  // order is by category and then by string key, so "b-10" comes before "b-2".
  d.Added = {{"variables", "v"}, {"boundaries", "b-10"}, {"taints", "system.audit"}, {"taints", "SYS"}};
  d.Changed = {{"boundaries", "b-2"}, {"taints", "SYSTEM.x"}};
  d.Removed = {{"taints", "gone"}};
  d.Remote.Boundaries["b-2"] = boundary("b-2", "old");
  d.Remote.Taints["gone"] = entities::Taint{.ID = "gone", .Enabled = true};
  Plan p = buildPlan(local, domain::Manifest{}, d);
  std::vector<std::string> got;
  for (const auto& e : p.Entries) got.push_back(std::string(e.Op == Op::Add ? "add" : e.Op == Op::Change ? "change" : "delete") + " " + e.Ref.String());
  EXPECT_EQ(got, (std::vector<std::string>{"add boundaries/b-10", "change boundaries/b-2", "add taints/SYS",
                                          "delete taints/gone", "add variables/v"}));
  EXPECT_EQ(p.BaseVersion, "rev-9");
  EXPECT_EQ(std::get<entities::Boundary>(p.Entries[1].Old).Rules[0].Code, "old");
  EXPECT_EQ(std::get<entities::Boundary>(p.Entries[1].New).Rules[0].Code, "new");
  // Missing on the local side: an entry without a value, left out of the change set.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(p.Entries[4].New));
  auto counts = p.Counts();
  // The variable missing locally still counts as an add, but only the two boundaries are sent as
  // upserts.
  EXPECT_EQ(counts.Add, 3);
  EXPECT_EQ(counts.Change, 1);
  EXPECT_EQ(counts.Delete, 1);
  auto batch = p.batchApply();
  EXPECT_EQ(batch.Upserts.Boundaries.size(), 2u);
  EXPECT_TRUE(batch.Upserts.Taints.empty());
  EXPECT_TRUE(batch.Upserts.Variables.empty());
  EXPECT_EQ(batch.Removes, (std::vector<domain::Ref>{{"taints", "gone"}}));
}

TEST(Backoff, StaysInItsRangeForAnyAttempt) {
  struct Case {
    std::function<Duration(int)> f;
    int n;
    Duration lo, hi;
  };
  // Includes attempts 100 and 1<<30, so any attempt count must stay at the cap. Each case is
  // sampled 50 times because the delays vary within their ranges.
  const Case cases[] = {{defaultApplyBackoff, 0, 250ms, 500ms}, {defaultApplyBackoff, 3, 2s, 4s},
                        {defaultApplyBackoff, 6, 15s, 30s},     {defaultApplyBackoff, 100, 15s, 30s},
                        {defaultApplyBackoff, 1 << 30, 15s, 30s}, {defaultPollBackoff, 0, 1s, 2s},
                        {defaultPollBackoff, 3, 7500ms, 15s},   {defaultPollBackoff, 500, 7500ms, 15s}};
  for (const auto& c : cases) {
    for (int i = 0; i < 50; ++i) {
      Duration d = c.f(c.n);
      EXPECT_GE(d, c.lo) << c.n;
      EXPECT_LE(d, c.hi) << c.n;
    }
  }
}

// A zero delay succeeds even on a cancelled context, while a positive one reports the
// cancellation.
TEST(Sleep, ZeroReturnsAtOnceEvenWhenCancelled) {
  Context ctx = Context().WithCancel();
  ctx.Cancel();
  EXPECT_TRUE(sleep(ctx, 0s).has_value());
  auto st = sleep(ctx, 1s);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(errors::Is(st.error(), platform::context::ErrCanceled));
}

TEST(Pull, NeedsApprovalBeforeAnyRequest) {
  Harness h;
  h.remote.account.Boundaries["x"] = boundary("x");
  // Without auto-approval, a null callback and a "no" both cancel, a callback error passes through
  // unchanged, and nothing is fetched or saved.
  EXPECT_TRUE(errors::Is(h.syncer->Pull(h.ctx, false, nullptr).error(), ErrCanceled));
  EXPECT_TRUE(errors::Is(
      h.syncer->Pull(h.ctx, false, [](const Context&) -> Result<bool> { return false; }).error(), ErrCanceled));
  Error eof = errors::New("stdin closed");
  EXPECT_TRUE(errors::Is(
      h.syncer->Pull(h.ctx, false, [&](const Context&) -> Result<bool> { return errors::Fail(eof); }).error(), eof));
  EXPECT_EQ(h.remote.getCalls, 0);
  EXPECT_TRUE(h.store.saved.empty());

  bool asked = false;
  // With auto-approval the callback is never asked, the account is fetched, and it is saved once.
  ASSERT_TRUE(h.syncer->Pull(h.ctx, true, [&](const Context&) -> Result<bool> {
                       asked = true;
                       return false;
                     }).has_value());
  EXPECT_FALSE(asked);
  ASSERT_EQ(h.store.saved.size(), 1u);
  EXPECT_EQ(h.store.saved[0], h.remote.account);
  EXPECT_EQ(h.count("msg=pull auto_approve=true"), 1);
}

TEST(Diff, PassesStoreErrorsThroughAndWrapsComparisonErrors) {
  Harness h;
  Error interrupted = errors::New("store: previous pull was interrupted; local data may be incomplete");
  // The store's error is returned unwrapped and no comparison is made.
  h.store.loadErr = interrupted;
  auto r = h.syncer->Diff(h.ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().SameAs(interrupted));
  EXPECT_EQ(h.remote.diffCalls, 0);

  h.store.loadErr = Error();
  h.remote.diffs = {errors::Fail(errors::New("bff: unauthorized"))};
  r = h.syncer->Diff(h.ctx);
  EXPECT_EQ(r.error().Text(), "compare local files with the account: bff: unauthorized");

  // A variable of an unsupported kind fails while hashing local files, before any comparison.
  h.store.set.Variables["bad"] = entities::Variable{.Name = "bad", .Kind = "List"};
  r = h.syncer->Diff(h.ctx);
  EXPECT_TRUE(r.error().Text().starts_with("hash local files: hash variables/bad: entities: unsupported"));
}

TEST(Validate, ReplansOnConflictsThenGivesUpAfterThree) {
  Harness h;
  h.remote.diffs = {emptyDiff()};
  // Every validation conflicts. Each of the three attempts reloads the store and logs its attempt
  // number, and none of them sleeps.
  h.remote.validations = {errors::Fail(conflict())};
  auto r = h.syncer->Validate(h.ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(h.remote.validateCalls, 3);
  EXPECT_EQ(h.store.loads, 3);
  EXPECT_TRUE(errors::Is(r.error(), ErrNotConverged));
  EXPECT_TRUE(errors::Is(r.error(), bff::ErrBaseVersionConflict));
  EXPECT_EQ(r.error().Text(), "sync: push did not converge after retries after 3 attempts: " +
                                  bff::ErrBaseVersionConflict.Text());
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(h.count("msg=\"validate: base version moved; re-diffing\" attempt=" + std::to_string(i)), 1);
  }
  EXPECT_TRUE(h.clock.Sleeps().empty());
}

TEST(Validate, UnchangedTreeIsStillValidatedWithLocalCounts) {
  Harness h;
  h.remote.diffs = {emptyDiff("v5")};
  // An unchanged tree is still sent for validation, and the boundary count comes from the local
  // set.
  h.remote.validations = {domain::VerifyResult{.Mode = "validation", .BaseVersion = "v5"}};
  auto r = h.syncer->Validate(h.ctx);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(h.remote.validateCalls, 1);
  EXPECT_EQ(r->Boundaries, 1);
  EXPECT_EQ(r->VerifyResult.BaseVersion, "v5");
}

struct PushRun {
  Syncer::PushOutcome out;
  int shows = 0, asks = 0;
};

// Counts plan shows and confirmations; each confirmation answers with the given answer.
PushRun push(Harness& h, bool yes, bool answer = true) {
  PushRun run;
  run.out = h.syncer->Push(
      h.ctx, yes,
      [&](const Context&, const Plan&) -> Status {
        ++run.shows;
        return {};
      },
      [&](const Context&, const Plan&) -> Result<bool> {
        ++run.asks;
        return answer;
      });
  return run;
}

TEST(Push, NothingToDoCallsNoCallback) {
  Harness h;
  // An unchanged tree returns the empty plan with the diff's base version and calls neither
  // callback.
  h.remote.diffs = {emptyDiff("v3")};
  auto run = push(h, false);
  EXPECT_FALSE(run.out.err);
  EXPECT_TRUE(run.out.plan.Empty());
  EXPECT_EQ(run.out.plan.BaseVersion, "v3");
  EXPECT_EQ(run.shows + run.asks, 0);
  EXPECT_EQ(h.remote.diffCalls, 1);
}

TEST(Push, DeclinedAppliesNothingAndYesSkipsOnlyTheQuestion) {
  Harness h;
  h.remote.diffs = {diffAdding("b1")};
  // A declined push returns ErrCanceled with the plan it declined and applies nothing.
  auto run = push(h, false, false);
  EXPECT_TRUE(run.out.err.SameAs(ErrCanceled));
  EXPECT_EQ(run.out.plan.Entries.size(), 1u);
  EXPECT_EQ(h.remote.applyCalls, 0);

  h.remote.applies = {Status{}};
  // With yes the plan is still shown but not asked about, and it is applied against base "v1".
  run = push(h, true);
  EXPECT_FALSE(run.out.err);
  EXPECT_EQ(run.shows, 1);
  EXPECT_EQ(run.asks, 0);
  EXPECT_EQ(h.remote.appliedBase, std::vector<std::string>{"v1"});
}

TEST(Push, ConflictEveryTimeReplansSixTimesWithoutWaiting) {
  Harness h;
  // Six plans, each shown and confirmed; conflicts never sleep, and the outcome's plan is empty.
  h.remote.diffs = {diffAdding("b1")};
  h.remote.applies = {errors::Fail(conflict())};
  auto run = push(h, false);
  EXPECT_EQ(h.remote.diffCalls, 6);
  EXPECT_EQ(run.shows, 6);
  EXPECT_EQ(run.asks, 6);
  EXPECT_TRUE(h.clock.Sleeps().empty());
  EXPECT_TRUE(errors::Is(run.out.err, ErrNotConverged));
  EXPECT_TRUE(errors::Is(run.out.err, bff::ErrBaseVersionConflict));
  EXPECT_TRUE(run.out.plan.Empty());
  for (int i = 1; i <= 6; ++i) {
    EXPECT_EQ(h.count("msg=\"push: base version moved; re-diffing\" attempt=" + std::to_string(i)), 1);
  }
}

TEST(Push, TransientFailuresWaitTheLongerOfHintAndBackoff) {
  Harness h;
  h.remote.diffs = {diffAdding("b1")};
  Error limited = errors::WithPayload(bff::ErrRateLimited.Text(), {bff::ErrRateLimited},
                                      bff::RetryHint{std::chrono::seconds(10)});
  // The rate-limit hint applies only to the first wait; the repeating service-unavailable error
  // carries none, and all six failures are logged.
  h.remote.applies = {errors::Fail(limited), errors::Fail(bff::ErrServiceUnavailable)};
  auto run = push(h, true);
  // Attempt 1: hint 10 s beats 300 ms; attempts 2..5: backoff 600 ms, 1.2 s, 2.4 s, 4.8 s; attempt 6 does not wait.
  EXPECT_EQ(h.clock.Sleeps(), (std::vector<platform::context::Duration>{10s, 600ms, 1200ms, 2400ms, 4800ms}));
  EXPECT_TRUE(errors::Is(run.out.err, ErrNotConverged));
  EXPECT_TRUE(errors::Is(run.out.err, bff::ErrServiceUnavailable));
  EXPECT_EQ(run.out.err.Text(), "sync: push did not converge after retries: apply kept failing after 6 attempts: " +
                                    bff::ErrServiceUnavailable.Text());
  EXPECT_EQ(h.count("push: apply failed transiently; backing off then re-diffing"), 6);
}

// Each case scripts one diff at v0, v1, and so on per apply answer, then an empty "final" diff. A
// transient failure right before the empty diff reports the plan that failed transiently as
// landed; a conflict after it reports the empty final plan.
TEST(Push, AnEmptyPlanAfterATransientFailureReportsTheLandedPlan) {
  struct Case {
    const char* name;
    std::vector<Status> applies;
    bool wantLandedPlan;
  };
  Error indeterminate = bff::ErrOutcomeIndeterminate;
  const Case cases[] = {
      {"indeterminate then empty", {errors::Fail(indeterminate)}, true},
      {"conflict, transient, empty", {errors::Fail(conflict()), errors::Fail(indeterminate)}, true},
      {"transient, conflict, empty", {errors::Fail(indeterminate), errors::Fail(conflict())}, false},
  };
  for (const auto& c : cases) {
    Harness h;
    h.remote.diffs = {};
    for (std::size_t i = 0; i < c.applies.size(); ++i) h.remote.diffs.push_back(diffAdding("b1", "v" + std::to_string(i)));
    h.remote.diffs.push_back(emptyDiff("final"));
    h.remote.applies = {c.applies.begin(), c.applies.end()};
    auto run = push(h, true);
    EXPECT_FALSE(run.out.err) << c.name;
    if (c.wantLandedPlan) {
      EXPECT_EQ(run.out.plan.Entries.size(), 1u) << c.name;
      EXPECT_EQ(run.out.plan.BaseVersion, "v" + std::to_string(c.applies.size() - 1)) << c.name;
    } else {
      EXPECT_TRUE(run.out.plan.Empty()) << c.name;
      EXPECT_EQ(run.out.plan.BaseVersion, "final") << c.name;
    }
  }
}

TEST(Push, TokenFailuresAndRejectionsEndAtOnce) {
  Harness h;
  h.remote.diffs = {diffAdding("b1")};
  // The token failure wraps a retryable error, yet the push stops after one apply with no sleep
  // and no transient log.
  Error token = errors::Errorf("%w: %w", bff::ErrTokenUnavailable, bff::ErrServiceUnavailable);
  h.remote.applies = {errors::Fail(token)};
  auto run = push(h, true);
  EXPECT_TRUE(run.out.err.SameAs(token));
  EXPECT_EQ(h.remote.applyCalls, 1);
  EXPECT_TRUE(h.clock.Sleeps().empty());
  EXPECT_EQ(h.count("transiently"), 0);

  Harness r;
  r.remote.diffs = {diffAdding("b1")};
  // A rejected request ends at once, wrapped with the "push: apply changes: " prefix.
  Error rejected = errors::Errorf("%w: POST x: bad rule", bff::ErrBadRequest);
  r.remote.applies = {errors::Fail(rejected)};
  run = push(r, true);
  EXPECT_EQ(run.out.err.Text(), "push: apply changes: " + rejected.Text());
  EXPECT_TRUE(errors::Is(run.out.err, rejected));
}

TEST(Push, CancellationDuringTheWaitReturnsTheContextError) {
  Harness h;
  h.remote.diffs = {diffAdding("b1")};
  h.remote.applies = {errors::Fail(bff::ErrTimeout)};
  Context ctx = h.ctx.WithTimeout(1s);
  // A 5 s backoff under a 1 s timeout is cut short by the deadline. The deadline error is
  // returned, together with the plan.
  h.syncer->SetBackoff([](int) { return Duration(5s); }, [](int) { return Duration(1s); });
  auto out = h.syncer->Push(ctx, true, nullptr, nullptr);
  EXPECT_TRUE(errors::Is(out.err, platform::context::ErrDeadlineExceeded));
  EXPECT_EQ(out.plan.Entries.size(), 1u);
}

// Every scripted run has ID "run-1" and base "v1"; a page token marks findings still unread.
domain::Verification runIn(std::string state, std::string token = "") {
  return domain::Verification{.ID = "run-1", .State = domain::ParseVerificationState(state).value(), .HashVersion = 1, .BaseVersion = "v1",
                              .NextPageToken = std::move(token)};
}

struct HealthRun {
  Syncer::HealthOutcome out;
  std::vector<std::string> reports;
};

// Records each progress report as "id:state", dropping the elapsed time.
HealthRun health(Harness& h, Duration wait, std::string id = "") {
  HealthRun run;
  run.out = h.syncer->Health(h.ctx, id, wait, [&](const std::string& rid, const std::string& state, Duration) {
    run.reports.push_back(rid + ":" + state);
  });
  return run;
}

TEST(Health, EmptyTreeAsksNothing) {
  Harness h;
  // Clearing the local set empties the manifest: no diff and no submission.
  h.store.set = {};
  auto run = health(h, 15min);
  EXPECT_FALSE(run.out.err);
  EXPECT_EQ(domain::StateText(run.out.result.Verification.State), "nothingToCheck");
  EXPECT_TRUE(run.out.result.Checked);
  EXPECT_EQ(h.remote.diffCalls, 0);
  EXPECT_TRUE(h.remote.keys.empty());
}

TEST(Health, AlreadyFinishedSubmissionIsReadOnceWithItsPages) {
  Harness h;
  h.remote.diffs = {emptyDiff("v1")};
  h.remote.verifies = {runIn("succeeded")};
  h.remote.runs = {runIn("succeeded", "page-2")};
  auto run = health(h, 15min);
  EXPECT_FALSE(run.out.err);
  // The answer is already terminal, so there is no report and no poll. The one reread returns a
  // page token, and the findings read adds the single finding.
  EXPECT_TRUE(run.out.result.Attached);
  EXPECT_TRUE(run.reports.empty());
  EXPECT_EQ(h.remote.runCalls, 1);  // the full read, no poll
  EXPECT_EQ(h.remote.findingsCalls, 1);
  EXPECT_EQ(run.out.result.Verification.Findings.size(), 1u);
  EXPECT_FALSE(run.out.result.FindingsUnread);
  EXPECT_EQ(run.out.result.Boundaries, 1);
  EXPECT_EQ(h.remote.expectedBases, std::vector<std::string>{"v1"});
}

// A finished run whose full read failed keeps what the answer before it held,
// marked as short of its findings, whichever read failed and whenever.
TEST(Health, AFinishedRunWhoseReadFailedIsMarkedUnread) {
  struct Case {
    const char* name;
    std::string id;  // empty: submitted
    Duration wait;
    Result<domain::Verification> read;  // the full read of the run's first page
    Error pageErr;                      // the later pages, when set
    Duration readTakes;
    const Error* want;
  };
  // With "the same without waiting", the zero budget still keeps the read's own error. In the last
  // case the findings read advances the clock 16 minutes past a 15-minute budget, which turns its
  // timeout into ErrWaitBudget.
  const Error notFound = bff::ErrVerificationNotFound;
  const Case cases[] = {
      {"the read after the submission", "", 15min, errors::Fail(notFound), {}, 0s, &notFound},
      {"the same without waiting", "", 0s, errors::Fail(notFound), {}, 0s, &notFound},
      {"a later page of a submitted run", "", 15min, runIn("succeeded", "page-2"), bff::ErrMalformedResponse, 0s,
       &bff::ErrMalformedResponse},
      {"a later page of an attached run", "run-1", 15min, runIn("succeeded", "page-2"), bff::ErrServiceUnavailable,
       0s, &bff::ErrServiceUnavailable},
      {"a later page read past the deadline", "", 15min, runIn("succeeded", "page-2"), bff::ErrTimeout, 16min,
       &ErrWaitBudget},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.remote.diffs = {emptyDiff("v1")};
    h.remote.verifies = {runIn("succeeded")};
    h.remote.runs = {c.read};
    // The first two cases never reach this, because the reread of the run fails first.
    h.remote.findings = [&](const domain::Verification&) -> Result<domain::Verification> {
      h.clock.Advance(c.readTakes);
      return errors::Fail(c.pageErr);
    };
    auto run = health(h, c.wait, c.id);
    EXPECT_TRUE(run.out.err.SameAs(*c.want)) << run.out.err.Text();
    const domain::HealthResult& r = run.out.result;
    EXPECT_EQ(domain::StateText(r.Verification.State), "succeeded");
    EXPECT_TRUE(r.Verification.Truncated);
    EXPECT_TRUE(r.FindingsUnread);
    EXPECT_FALSE(r.Conclusive());
    // Only a submitted run counts as checked; an attached one does not.
    EXPECT_EQ(r.Checked, c.id.empty());
  }
}

TEST(Health, AttachingReadsOnceAndCountsNothing) {
  Harness h;
  // A failed run still ends the wait normally: one read, marked attached because it is terminal.
  h.remote.runs = {runIn("failed")};
  auto run = health(h, 15min, "run-1");
  EXPECT_EQ(h.remote.runCalls, 1);
  EXPECT_FALSE(run.out.result.Checked);
  EXPECT_TRUE(run.out.result.Attached);
  EXPECT_TRUE(run.out.err);  // a failed run is an error of its own
  EXPECT_EQ(h.remote.expectedBases, std::vector<std::string>{""});
  EXPECT_EQ(h.remote.diffCalls, 0);
}

TEST(Health, NoWaitReportsOnceAndEndsWithTheBudgetError) {
  Harness h;
  h.remote.diffs = {emptyDiff("v1")};
  h.remote.verifies = {runIn("queued")};
  // With no wait, the queued run is reported once, never polled, and returned with ErrWaitBudget.
  auto run = health(h, 0s);
  EXPECT_TRUE(run.out.err.SameAs(ErrWaitBudget));
  EXPECT_EQ(run.reports, std::vector<std::string>{"run-1:queued"});
  EXPECT_EQ(h.remote.runCalls, 0);
  EXPECT_EQ(domain::StateText(run.out.result.Verification.State), "queued");
}

TEST(Health, PollsOnScheduleAndReportsChanges) {
  Harness h;
  h.remote.diffs = {emptyDiff("v1")};
  h.remote.verifies = {runIn("queued")};
  Error limited = errors::WithPayload(bff::ErrRateLimited.Text(), {bff::ErrRateLimited},
                                      bff::RetryHint{std::chrono::seconds(20)});
  // The second "running" is not reported because the state is unchanged, and the rate-limited poll
  // is logged once. Attached stays false because the submission answered "queued".
  h.remote.runs = {runIn("running"), runIn("running"), errors::Fail(limited), runIn("succeeded")};
  auto run = health(h, 15min);
  EXPECT_FALSE(run.out.err) << run.out.err.Text();
  EXPECT_EQ(run.reports, (std::vector<std::string>{"run-1:queued", "run-1:running", "run-1:succeeded"}));
  // First poll at once; then pollBackoff(0)=1s, (1)=1s, then the 20 s hint wins.
  EXPECT_EQ(h.clock.Sleeps(), (std::vector<platform::context::Duration>{1s, 1s, 20s}));
  EXPECT_EQ(h.count("health: poll failed; retrying"), 1);
  EXPECT_FALSE(run.out.result.Attached);
}

TEST(Health, ALongRunIsReportedAtLeastEveryMinute) {
  Harness h;
  // Polls every 20 s: running at 0, 20, ..., 120 s, succeeded at 140 s. Reports fall at 0 s (state
  // change), then at 60 s and 120 s.
  h.syncer->SetBackoff([](int) { return Duration(1s); }, [](int) { return Duration(20s); });
  h.remote.diffs = {emptyDiff("v1")};
  h.remote.verifies = {runIn("queued")};
  h.remote.runs = {runIn("running"), runIn("running"), runIn("running"), runIn("running"),
                   runIn("running"), runIn("running"), runIn("running"), runIn("succeeded")};
  std::vector<Duration> at;
  auto out = h.syncer->Health(h.ctx, "", 15min, [&](const std::string&, const std::string& state, Duration elapsed) {
    if (state == "running") at.push_back(elapsed);
  });
  EXPECT_FALSE(out.err);
  // Polls every 20 s: reported when the state changes, then again once 60 s have passed.
  EXPECT_EQ(at, (std::vector<Duration>{0s, 60s, 120s}));
}

TEST(Health, NonRetryablePollFailuresEndTheWait) {
  for (const Error* e : {&bff::ErrVerificationNotFound, &bff::ErrVerificationUnavailable}) {
    Harness h;
    h.remote.diffs = {emptyDiff("v1")};
    h.remote.verifies = {runIn("running")};
    // Each non-retryable failure ends the wait after its first poll and is returned unchanged.
    h.remote.runs = {errors::Fail(*e)};
    auto run = health(h, 15min);
    EXPECT_TRUE(run.out.err.SameAs(*e));
    EXPECT_EQ(h.remote.runCalls, 1);
  }
}

TEST(Health, NoPollStartsWithUnderASecondLeft) {
  Harness h;
  h.remote.diffs = {emptyDiff("v1")};
  h.remote.verifies = {runIn("running")};
  // The run never finishes, so only the budget can end the wait.
  h.remote.runs = {runIn("running")};
  h.syncer->SetBackoff([](int) { return Duration(1s); }, [](int) { return Duration(600ms); });
  auto run = health(h, 1500ms);
  // 1.5 s left: a poll at once; with 1.5 s still left, a second after 600 ms;
  // then 0.9 s are left and no poll starts.
  EXPECT_EQ(h.remote.runCalls, 2);
  EXPECT_EQ(h.clock.Sleeps(), std::vector<platform::context::Duration>{600ms});
  EXPECT_TRUE(run.out.err.SameAs(ErrWaitBudget));
}

TEST(Health, AWaitBeyondTheClocksRangeIsNoDeadline) {
  Harness h;
  h.remote.diffs = {emptyDiff("v1")};
  h.remote.verifies = {runIn("queued")};
  h.remote.runs = {runIn("running"), runIn("succeeded")};
  // start plus Duration::max would overflow the clock, so the deadline becomes TimePoint::max and
  // the run is polled to the end.
  auto run = health(h, Duration::max());
  EXPECT_FALSE(run.out.err) << run.out.err.Text();
  EXPECT_EQ(domain::StateText(run.out.result.Verification.State), "succeeded");
}

TEST(Health, ConflictsReplanWithFreshKeys) {
  Harness h;
  h.remote.diffs = {emptyDiff("v1"), emptyDiff("v2"), emptyDiff("v3"), emptyDiff("v4")};
  // Three conflicts and then an answer: four submissions, keys that change with the base version,
  // and a single store load.
  h.remote.verifies = {errors::Fail(conflict()), errors::Fail(conflict()), errors::Fail(conflict()),
                       runIn("succeeded")};
  h.remote.runs = {runIn("succeeded")};
  auto run = health(h, 15min);
  EXPECT_FALSE(run.out.err);
  EXPECT_EQ(h.remote.diffCalls, 4);
  ASSERT_EQ(h.remote.keys.size(), 4u);
  EXPECT_NE(h.remote.keys[0], h.remote.keys[1]);
  EXPECT_EQ(h.count("health: base version moved; re-diffing"), 3);
  EXPECT_EQ(h.store.loads, 1);

  Harness all;
  all.remote.diffs = {emptyDiff("v1")};
  // Every submission conflicts, so all four attempts are used and both errors are matchable.
  all.remote.verifies = {errors::Fail(conflict())};
  auto failed = health(all, 15min);
  EXPECT_TRUE(errors::Is(failed.out.err, ErrNotConverged));
  EXPECT_TRUE(errors::Is(failed.out.err, bff::ErrBaseVersionConflict));
}

TEST(IdempotencyKey, DependsOnBaseVersionAndEveryHash) {
  domain::Manifest m{1, {{"boundaries", "b<1>", std::string(64, 'a')}}};
  auto k = *idempotencyKey("rev-1", m);
  // 76 characters: the 12-character "ostrelctl-1-" prefix plus 64 hex digits of SHA-256.
  EXPECT_EQ(k.size(), 76u);
  EXPECT_TRUE(k.starts_with("ostrelctl-1-"));
  // sha256sum of: rev-1, a zero byte, then the compact entry list.
  std::string input = std::string("rev-1") + '\0' +
                      R"([{"category":"boundaries","key":"b\u003c1\u003e","hash":")" + std::string(64, 'a') + "\"}]";
  EXPECT_EQ(k, "ostrelctl-1-" + entities::HashBytes(input));
  EXPECT_EQ(*idempotencyKey("rev-1", m), k);
  EXPECT_NE(*idempotencyKey("rev-2", m), k);
  domain::Manifest changed = m;
  // Changing a single character of one hash is enough to change the key.
  changed.Entries[0].Hash[0] = 'b';
  EXPECT_NE(*idempotencyKey("rev-1", changed), k);
}

}  // namespace
}  // namespace ostrel::sync
