#include <algorithm>

#include "internal/bff/errors.h"
#include "internal/bff/client.h"
#include "internal/platform/crypto/sha256.h"
#include "internal/platform/json/json.h"
#include "internal/sync/sync.h"

namespace ostrel::sync {

namespace {

using namespace std::chrono_literals;
using platform::context::TimePoint;

constexpr int kHealthAttempts = 4;
constexpr Duration kMinPollWindow = 1s;
constexpr Duration kReminder = 60s;
constexpr Duration kUnbudgetedRequest = 30s;

Duration since(const Context& ctx, TimePoint start) {
  return std::chrono::duration_cast<Duration>(ctx.clock().Now() - start);
}

}  // namespace

Result<std::string> idempotencyKey(const std::string& baseVersion, const domain::Manifest& m) {
  platform::json::Writer w;
  w.BeginArray();
  for (const auto& e : m.Entries) {
    w.BeginObject().Key("category").String(e.Category).Key("key").String(e.Key).Key("hash").String(e.Hash).EndObject();
  }
  w.EndArray();
  auto entries = w.Finish();
  if (!entries) return errors::Fail(errors::Errorf("sync: hash candidate manifest: %w", entries.error()));
  std::string input;
  input.reserve(baseVersion.size() + 1 + entries->size());
  input += baseVersion;
  input += '\0';
  input += *entries;
  return "ostrelctl-1-" + platform::crypto::Sha256Hex(input);
}

bool pollRetryable(const Error& err) {
  using namespace bff;
  for (const Error* no : {&ErrTokenUnavailable, &ErrVerificationUnavailable, &ErrVerificationNotFound,
                          &ErrUnauthorized, &ErrForbidden, &ErrMalformedResponse, &ErrBadRequest}) {
    if (errors::Is(err, *no)) return false;
  }
  return errors::Is(err, ErrRateLimited) || errors::Is(err, ErrTimeout) || errors::Is(err, ErrServiceUnavailable);
}

Result<Syncer::Triggered> Syncer::triggerHealth(const Context& ctx) {
  log_->Info("health");
  auto local = loadLocal(ctx);
  if (!local) return errors::Fail(local.error());
  if (local->manifest.Entries.empty()) {
    Triggered t;
    t.result.Verification.State = std::string(domain::kStateNothingToCheck);
    t.result.Checked = true;
    t.plan.Manifest = local->manifest;
    return t;
  }
  for (int attempt = 1; attempt <= kHealthAttempts; ++attempt) {
    auto plan = planFrom(ctx, local->set, local->manifest);
    if (!plan) return errors::Fail(plan.error());
    auto key = idempotencyKey(plan->BaseVersion, plan->Manifest);
    if (!key) return errors::Fail(key.error());
    auto run = remote_->Verify(ctx, plan->batchApply(), plan->BaseVersion, *key);
    if (!run) {
      if (errors::Is(run.error(), bff::ErrBaseVersionConflict)) {
        log_->Info("health: base version moved; re-diffing", {{"attempt", attempt}});
        continue;
      }
      return errors::Fail(run.error());
    }
    Triggered t;
    t.result.Verification = std::move(*run);
    t.result.Attached = t.result.Verification.Terminal();
    t.plan = std::move(*plan);
    return t;
  }
  return errors::Fail(
      errors::Errorf("%w after %d attempts: %w", ErrNotConverged, kHealthAttempts, bff::ErrBaseVersionConflict));
}

Syncer::HealthOutcome Syncer::Health(const Context& ctx, const std::string& verificationId, Duration wait,
                                     const Progress& progress) {
  const TimePoint start = ctx.clock().Now();
  if (!verificationId.empty()) {
    log_->Info("health: attaching", {{"verificationId", verificationId}});
    auto run = remote_->VerificationRun(ctx, verificationId, "", "");
    if (!run) return {domain::HealthResult{}, run.error()};
    domain::HealthResult result;
    result.Attached = run->Terminal();
    return awaitRun(ctx, wait, progress, start, "", true, std::move(*run), std::move(result));
  }
  auto trig = triggerHealth(ctx);
  if (!trig) return {domain::HealthResult{}, trig.error()};
  if (trig->result.Verification.ID.empty()) return {std::move(trig->result), Error()};
  domain::HealthResult result = domain::NewHealthResult(trig->result.Verification, trig->plan.Manifest);
  result.Attached = trig->result.Attached;
  std::string expect = trig->result.Verification.BaseVersion;
  return awaitRun(ctx, wait, progress, start, expect, false, trig->result.Verification, std::move(result));
}

Syncer::HealthOutcome Syncer::awaitRun(const Context& ctx, Duration wait, const Progress& progress, TimePoint start,
                                       const std::string& expectBase, bool fullRead, domain::Verification run,
                                       domain::HealthResult result) {
  auto report = [&](const domain::Verification& r, const std::string& state) {
    log_->Info("health: verification", {{"verificationId", r.ID}, {"state", state}});
    if (progress) progress(r.ID, state, since(ctx, start));
  };
  auto finish = [&](domain::Verification last, Error err) {
    result.Verification = std::move(last);
    result.Elapsed = since(ctx, start);
    return HealthOutcome{std::move(result), std::move(err)};
  };
  // A budget that ends at the deadline while one is ahead, else a plain time-out.
  // A wait beyond the clock's range means no deadline at all, never an overflow.
  const TimePoint deadline =
      wait > std::chrono::duration_cast<Duration>(TimePoint::max() - start) ? TimePoint::max() : start + wait;
  auto budgeted = [&]() {
    if (wait > Duration::zero() && ctx.clock().Now() < deadline) return ctx.WithDeadline(deadline);
    return ctx.WithTimeout(kUnbudgetedRequest);
  };

  if (!run.Terminal()) report(run, run.State);

  // Polling until the run is terminal.
  std::string lastState = run.State;
  TimePoint lastReport = ctx.clock().Now();
  int n = 0;
  Error lastPollErr;
  bool polled = false;
  while (!run.Terminal()) {
    if (wait <= Duration::zero() || deadline - ctx.clock().Now() < kMinPollWindow) {
      return finish(std::move(run), lastPollErr ? lastPollErr : ErrWaitBudget);
    }
    if (n > 0) {
      Duration delay = std::max(bff::RetryAfter(lastPollErr), pollBackoff_(n - 1));
      delay = std::min(delay, std::chrono::duration_cast<Duration>(deadline - ctx.clock().Now()));
      if (auto st = sleep(ctx, delay); !st) return finish(std::move(run), st.error());
    }
    auto next = [&] {
      Context budget = budgeted();
      return remote_->VerificationRun(budget, run.ID, "", expectBase);
    }();
    if (next) {
      run = std::move(*next);
      TimePoint now = ctx.clock().Now();
      if (run.State != lastState || now - lastReport >= kReminder) {
        report(run, run.State);
        lastState = run.State;
        lastReport = now;
      }
      polled = true;
      lastPollErr = Error();
      ++n;
      continue;
    }
    if (auto done = ctx.Err()) return finish(std::move(run), done);
    if (!pollRetryable(next.error()) || ctx.clock().Now() >= deadline) return finish(std::move(run), next.error());
    log_->Warn("health: poll failed; retrying", {{"verificationId", run.ID}, {"err", next.error()}});
    lastPollErr = next.error();
    ++n;
  }

  // The run is terminal: read it in full.
  Result<domain::Verification> full = [&]() -> Result<domain::Verification> {
    Context budget = budgeted();
    domain::Verification r = run;
    if (!(fullRead || polled)) {
      auto again = remote_->VerificationRun(budget, run.ID, "", expectBase);
      if (!again) return errors::Fail(again.error());
      r = std::move(*again);
    }
    if (r.State == "succeeded" && !r.NextPageToken.empty()) return remote_->VerificationFindings(budget, r);
    return r;
  }();
  if (!full) {
    // Whatever the answer that finished the run held (the submission's answer
    // above all, or a first page), it is not the run's complete findings.
    run.Truncated = true;
    result.FindingsUnread = true;
    if (ctx.Done() || wait <= Duration::zero() || ctx.clock().Now() < deadline) {
      return finish(std::move(run), full.error());
    }
    return finish(std::move(run), ErrWaitBudget);
  }
  run = std::move(*full);
  if (run.State == "failed") {
    Error failure = bff::VerificationFailure(run);
    return finish(std::move(run), failure);
  }
  return finish(std::move(run), Error());
}

}  // namespace ostrel::sync
