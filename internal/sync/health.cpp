/*
 * Runs a health check: either attaches to a verification run named by id, or submits the local
 * manifest for verification, and then waits for the verdict. triggerHealth loads the local set
 * once. It then re-plans against the account and submits with a key derived from the plan,
 * retrying only on base-version conflicts. awaitRun gives a runWaiter a deadline fixed from the
 * options' start and wait. pollUntilTerminal polls until the run is terminal, then readFinished
 * rereads an unpolled submission answer and fetches further findings pages. A failed run, or
 * findings that could not be read, becomes the outcome's error, and the partial result is returned
 * with it.
 */
#include <algorithm>

#include "internal/bff/errors/errors.h"
#include "internal/platform/crypto/sha256.h"
#include "internal/platform/json/json.h"
#include "internal/sync/sync.h"

namespace ostrel::sync {

namespace {

using namespace std::chrono_literals;
using platform::context::TimePoint;

// Submissions triggerHealth makes when each one meets a base-version conflict; after the last it
// fails with ErrNotConverged.
constexpr int kHealthAttempts = 4;
// A poll starts only while at least this much budget is left: with 1.5 s and a 600 ms backoff,
// polls go at 0 s and 0.6 s, then 0.9 s remain and the wait ends.
constexpr Duration kMinPollWindow = 1s;
// A run whose state has not changed is still reported again once this long has passed since its
// last report.
constexpr Duration kReminder = 60s;
// Per-request timeout used when there is no wait budget or the deadline has already passed.
constexpr Duration kUnbudgetedRequest = 30s;

// Measured on the context's clock, so a fake clock drives elapsed times in tests.
Duration since(const Context& ctx, TimePoint start) {
  return std::chrono::duration_cast<Duration>(ctx.clock().Now() - start);
}

}  // namespace

// Entries are written in manifest order, so the key depends on that order as well as on the base
// version and every category, key and hash. A re-plan after a conflict carries a new base version,
// so its submission gets a fresh key.
Result<std::string> idempotencyKey(const std::string& baseVersion, const domain::Manifest& m) {
  platform::json::Writer w;
  w.BeginArray();
  for (const auto& e : m.Entries) {
    w.BeginObject().Key("category").String(e.Category).Key("key").String(e.Key).Key("hash").String(e.Hash).EndObject();
  }
  w.EndArray();
  auto entries = w.Finish();
  // A serialisation failure is wrapped and returned, and no key is made.
  if (!entries) return errors::Fail(errors::Errorf("sync: hash candidate manifest: %w", entries.error()));
  std::string input;
  input.reserve(baseVersion.size() + 1 + entries->size());
  input += baseVersion;
  input += '\0';
  input += *entries;
  return "ostrelctl-1-" + platform::crypto::Sha256Hex(input);
}

// The non-retryable errors are checked first, so an error that wraps both kinds (such as a token
// failure caused by service unavailability) is not retried. Only rate limiting, timeouts and
// service unavailability are retryable; any other error is not.
bool pollRetryable(const Error& err) {
  using namespace bff;
  for (const Error* no : {&ErrTokenUnavailable, &ErrVerificationUnavailable, &ErrVerificationNotFound,
                          &ErrUnauthorized, &ErrForbidden, &ErrMalformedResponse, &ErrBadRequest}) {
    if (errors::Is(err, *no)) return false;
  }
  return errors::Is(err, ErrRateLimited) || errors::Is(err, ErrTimeout) || errors::Is(err, ErrServiceUnavailable);
}

// An empty manifest yields a NothingToCheck result marked Checked, with no remote call. Attached
// is set when the submission's answer is already terminal.
Result<Syncer::Triggered> Syncer::triggerHealth(const Context& ctx) {
  log_->Info("health");
  OSTREL_TRY_ASSIGN(const auto local, loadLocal(ctx));
  if (local.manifest.Entries.empty()) {
    Triggered t;
    t.result.Verification.State = domain::VerificationState::NothingToCheck;
    t.result.Checked = true;
    t.plan.Manifest = local.manifest;
    return t;
  }
  for (int attempt = 1; attempt <= kHealthAttempts; ++attempt) {
    // Only planning repeats on each attempt; the local set loaded above is reused.
    OSTREL_TRY_ASSIGN(auto plan, planFrom(ctx, local.set, local.manifest));
    OSTREL_TRY_ASSIGN(const auto key, idempotencyKey(plan.BaseVersion, plan.Manifest));
    auto run = remote_->Verify(ctx, plan.batchApply(), plan.BaseVersion, key);
    if (!run) {
      // A moved base version is the only failure that leads to another attempt; every other error
      // ends the check at once.
      if (errors::Is(run.error(), bff::ErrBaseVersionConflict)) {
        log_->Info("health: base version moved; re-diffing", {{"attempt", attempt}});
        continue;
      }
      return errors::Fail(run.error());
    }
    Triggered t;
    t.result.Verification = std::move(*run);
    t.result.Attached = t.result.Verification.Terminal();
    t.plan = std::move(plan);
    return t;
  }
  // The error wraps both ErrNotConverged and the conflict, so callers can match either one.
  return errors::Fail(
      errors::Errorf("%w after %d attempts: %w", ErrNotConverged, kHealthAttempts, bff::ErrBaseVersionConflict));
}

Syncer::HealthOutcome Syncer::Health(const Context& ctx, const std::string& verificationId, Duration wait,
                                     const Progress& progress) {
  AwaitOptions opts{.wait = wait, .progress = &progress, .start = ctx.clock().Now()};
  // Attaching reads the run once with no expected base version and waits on it as a plain run
  // read.
  if (!verificationId.empty()) {
    log_->Info("health: attaching", {{"verificationId", verificationId}});
    auto run = remote_->VerificationRun(ctx, verificationId, "", "");
    if (!run) return {domain::HealthResult{}, run.error()};
    domain::HealthResult result;
    result.Attached = run->Terminal();
    return awaitRun(ctx, opts, std::move(*run), std::move(result));
  }
  auto trig = triggerHealth(ctx);
  if (!trig) return {domain::HealthResult{}, trig.error()};
  // A result without a run ID (the empty-tree case) is returned as it is, with no waiting.
  if (trig->result.Verification.ID.empty()) return {std::move(trig->result), Error()};
  domain::HealthResult result = domain::NewHealthResult(trig->result.Verification, trig->plan.Manifest);
  result.Attached = trig->result.Attached;
  // Every later read must report the base version the submission was made against.
  opts.expectBase = trig->result.Verification.BaseVersion;
  opts.inHand = AwaitOptions::InHand::SubmissionAnswer;
  return awaitRun(ctx, opts, trig->result.Verification, std::move(result));
}

namespace {

// One wait for a run's verdict: its budget, its progress reports and its reads.
class runWaiter {
 public:
  // Both pollBackoff and opts are held by reference, so they must outlive the waiter.
  runWaiter(const Context& ctx, Remote& remote, platform::log::Logger& log,
            const std::function<Duration(int)>& pollBackoff, const Syncer::AwaitOptions& opts)
      : ctx_(ctx), remote_(remote), log_(log), pollBackoff_(pollBackoff), opts_(opts),
        // A wait beyond the clock's range means no deadline at all, never an overflow.
        deadline_(opts.wait > std::chrono::duration_cast<Duration>(TimePoint::max() - opts.start)
                      ? TimePoint::max()
                      : opts.start + opts.wait) {}

  // Polls until the run is terminal. The error that ended the wait first, else null.
  Error pollUntilTerminal(domain::Verification& run) {
    // A run that is already terminal produces no progress report at all.
    if (!run.Terminal()) report(run);
    domain::VerificationState lastState = run.State;
    TimePoint lastReport = now();
    int n = 0;
    Error lastPollErr;
    while (!run.Terminal()) {
      // With a wait of zero or less nothing is polled. The last poll failure, if any, is returned
      // in place of ErrWaitBudget.
      if (opts_.wait <= Duration::zero() || deadline_ - now() < kMinPollWindow) {
        return lastPollErr ? lastPollErr : ErrWaitBudget;
      }
      // The first poll goes at once. Later polls wait the longer of the server's retry hint and
      // pollBackoff(n-1), capped at the time left: for example, a 20 s hint against a 1 s backoff
      // gives 20 s.
      if (n > 0) {
        Duration delay = std::max(bff::RetryAfter(lastPollErr), pollBackoff_(n - 1));
        delay = std::min(delay, std::chrono::duration_cast<Duration>(deadline_ - now()));
        if (auto st = sleep(ctx_, delay); !st) return st.error();
      }
      auto next = remote_.VerificationRun(budgeted(), run.ID, "", opts_.expectBase);
      ++n;
      if (next) {
        run = std::move(*next);
        const TimePoint at = now();
        // Reports only on a state change or after kReminder, so steady polling does not flood the
        // progress callback.
        if (run.State != lastState || at - lastReport >= kReminder) {
          report(run);
          lastState = run.State;
          lastReport = at;
        }
        // Records that a real read replaced the answer in hand, so readFinished need not read the
        // run again.
        polled_ = true;
        lastPollErr = Error();
        continue;
      }
      // Cancellation of the caller's context takes precedence over the poll failure.
      if (auto done = ctx_.Err()) return done;
      if (!pollRetryable(next.error()) || !beforeDeadline()) return next.error();
      log_.Warn("health: poll failed; retrying", {{"verificationId", run.ID}, {"err", next.error()}});
      // Kept so the next delay can honour its retry hint, and so a budget stop returns this
      // failure.
      lastPollErr = next.error();
    }
    return Error();
  }

  // The terminal run with all its findings: read again when what is in hand
  // is only the submission's answer, then every further page.
  Result<domain::Verification> readFinished(const domain::Verification& run) {
    Context budget = budgeted();
    domain::Verification r = run;
    // A submission's answer may lack the run's findings, so it is read again unless a poll has
    // already replaced it.
    if (opts_.inHand == Syncer::AwaitOptions::InHand::SubmissionAnswer && !polled_) {
      OSTREL_TRY_ASSIGN(r, remote_.VerificationRun(budget, run.ID, "", opts_.expectBase));
    }
    // Further pages are read only for a succeeded run that still has a page token.
    if (r.State == domain::VerificationState::Succeeded && !r.NextPageToken.empty()) return remote_.VerificationFindings(budget, r);
    return r;
  }

  bool beforeDeadline() const { return now() < deadline_; }
  Duration elapsed() const { return since(ctx_, opts_.start); }

 private:
  TimePoint now() const { return ctx_.clock().Now(); }

  void report(const domain::Verification& r) {
    const std::string state(domain::StateText(r.State));
    log_.Info("health: verification", {{"verificationId", r.ID}, {"state", state}});
    if (opts_.progress && *opts_.progress) (*opts_.progress)(r.ID, state, elapsed());
  }

  // A budget that ends at the deadline while one is ahead, else a plain time-out.
  Context budgeted() const {
    // Requests made before the deadline share its remaining time; otherwise each request gets its
    // own kUnbudgetedRequest timeout.
    if (opts_.wait > Duration::zero() && beforeDeadline()) return ctx_.WithDeadline(deadline_);
    return ctx_.WithTimeout(kUnbudgetedRequest);
  }

  const Context& ctx_;
  Remote& remote_;
  platform::log::Logger& log_;
  const std::function<Duration(int)>& pollBackoff_;
  const Syncer::AwaitOptions& opts_;
  const TimePoint deadline_;
  bool polled_ = false;
};

}  // namespace

Syncer::HealthOutcome Syncer::awaitRun(const Context& ctx, const AwaitOptions& opts, domain::Verification run,
                                       domain::HealthResult result) {
  runWaiter waiter(ctx, *remote_, *log_, pollBackoff_, opts);
  // Completes the result with the last run and the time since opts.start.
  auto finish = [&](domain::Verification last, Error err) {
    result.Verification = std::move(last);
    result.Elapsed = waiter.elapsed();
    return HealthOutcome{std::move(result), std::move(err)};
  };
  // A wait that stopped early returns the last run read, together with the reason it stopped.
  if (Error stopped = waiter.pollUntilTerminal(run)) return finish(std::move(run), stopped);

  auto full = waiter.readFinished(run);
  if (!full) {
    // Whatever the answer that finished the run held (the submission's answer
    // above all, or a first page), it is not the run's complete findings.
    run.Truncated = true;
    result.FindingsUnread = true;
    // The read's own error is kept when the context is done, no budget was set, or time remains. A
    // read that ran past the deadline is reported as ErrWaitBudget instead: for example, a page
    // read taking 16 minutes of a 15-minute budget.
    if (ctx.Done() || opts.wait <= Duration::zero() || waiter.beforeDeadline()) {
      return finish(std::move(run), full.error());
    }
    return finish(std::move(run), ErrWaitBudget);
  }
  run = std::move(*full);
  // A failed run becomes an error of its own, while the run itself stays in the result.
  if (run.State == domain::VerificationState::Failed) {
    Error failure = bff::VerificationFailure(run);
    return finish(std::move(run), failure);
  }
  return finish(std::move(run), Error());
}

}  // namespace ostrel::sync
