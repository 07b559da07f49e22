/*
 * Works out and applies the changes that bring a remote account in line with local resource files,
 * and pulls the account's snapshot back into them. Each plan is built the same way: the local set
 * and its manifest are loaded, the remote diffs the manifest, and buildPlan turns the diff into
 * entries sorted by category and key. batchApply then converts a plan into the upserts and removes
 * sent to the remote. Push and Validate recompute the plan on every attempt because the base
 * version can move between tries. Push also retries transient failures after a jittered
 * exponential backoff. A Syncer gets its logger and backoff functions only through NewSyncer.
 */
#include <algorithm>
#include <mutex>
#include <random>

#include "internal/bff/errors/errors.h"
#include "internal/sync/sync.h"

namespace ostrel::sync {

// Returned when no confirmation callback is given or the user declines, in both Pull and Push.
const Error ErrCanceled = errors::New("sync: canceled");
// Wrapped together with the last cause once every attempt has been used.
const Error ErrNotConverged = errors::New("sync: push did not converge after retries");
const Error ErrWaitBudget = errors::New("sync: verification did not finish within the wait budget");

namespace {

// Each attempt recomputes the plan from the store and the remote before calling the remote again.
constexpr int kValidateAttempts = 3;
constexpr int kPushAttempts = 6;

// Uniform in [d/2, d]: half plus a draw from 0 to half inclusive.
Duration jitter(Duration d) {
  // One generator is shared by every caller, and the mutex serialises draws because mt19937_64 is
  // not safe for concurrent use.
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  // Integer division truncates, so an odd count loses a tick at the top: a count of 7 gives half 3
  // and a result in [3, 6].
  const std::int64_t half = d.count() / 2;
  std::lock_guard l(mu);
  std::uniform_int_distribution<std::int64_t> dist(0, half);
  return Duration(half + dist(rng));
}

// base * 2^n, capped without ever overflowing.
Duration doubled(Duration base, Duration cap, int n) {
  // Doubling stops once d reaches cap, so d is never more than twice cap before the final min. For
  // 500ms with a 30s cap and n = 7, d runs 1s, 2s, 4s, 8s, 16s and 32s, then stops and is clamped
  // to 30s.
  Duration d = base;
  for (int i = 0; i < n; ++i) {
    if (d >= cap) break;
    d *= 2;
  }
  return std::min(d, cap);
}

}  // namespace

// Attempt 0 waits 250–500ms, and from attempt 6 onward the wait stays between 15s and 30s.
Duration defaultApplyBackoff(int attempt) {
  using namespace std::chrono_literals;
  return jitter(doubled(500ms, 30s, attempt));
}

// The doubling reaches 16s at attempt 3 and is clamped, so from attempt 3 onward the wait stays
// between 7.5s and 15s.
Duration defaultPollBackoff(int attempt) {
  using namespace std::chrono_literals;
  return jitter(doubled(2s, 15s, attempt));
}

// A zero or negative wait returns success at once without reaching the clock. Otherwise the wait
// goes through the context's clock, which is handed the context as well.
Status sleep(const Context& ctx, Duration d) {
  if (d <= Duration::zero()) return {};
  return ctx.clock().Sleep(ctx, d);
}

PlanCounts Plan::Counts() const {
  PlanCounts c;
  for (const auto& e : Entries) {
    switch (e.Op) {
      case Op::Add: ++c.Add; break;
      case Op::Change: ++c.Change; break;
      case Op::Delete: ++c.Delete; break;
    }
  }
  return c;
}

// The target map is chosen by the variant alternative New holds, not by Ref.Category. An Add or
// Change whose New holds none of the three kinds contributes nothing. Every Delete becomes a
// remove of its reference.
domain::BatchApply Plan::batchApply() const {
  domain::BatchApply b;
  b.Manifest = Manifest;
  for (const auto& e : Entries) {
    if (e.Op == Op::Add || e.Op == Op::Change) {
      // Stored by the value's own kind, under the reference's key.
      if (auto* bd = std::get_if<entities::Boundary>(&e.New)) {
        b.Upserts.Boundaries[e.Ref.Key] = *bd;
      } else if (auto* t = std::get_if<entities::Taint>(&e.New)) {
        b.Upserts.Taints[e.Ref.Key] = *t;
      } else if (auto* v = std::get_if<entities::Variable>(&e.New)) {
        b.Upserts.Variables[e.Ref.Key] = *v;
      }
    } else {
      b.Removes.push_back(e.Ref);
    }
  }
  return b;
}

// Yields monostate both for an unknown category and for a key missing from the matching map.
Resource content(const domain::ResourceSet& set, const domain::Ref& ref) {
  auto find = [&](const auto& map) -> Resource {
    auto it = map.find(ref.Key);
    if (it == map.end()) return std::monostate{};
    return it->second;
  };
  if (ref.Category == entities::kBoundaries) return find(set.Boundaries);
  if (ref.Category == entities::kTaints) return find(set.Taints);
  if (ref.Category == entities::kVariables) return find(set.Variables);
  return std::monostate{};
}

// Added entries carry only local content, Changed entries carry remote Old and local New, and
// Removed entries carry only remote Old. Reserved taints are left out of all three. Sorting by
// category and then key makes the order independent of the diff's order.
Plan buildPlan(const domain::ResourceSet& local, const domain::Manifest& manifest, const domain::DiffResult& diff) {
  Plan p;
  p.BaseVersion = diff.BaseVersion;
  p.Manifest = manifest;
  // The reservation is an upper bound, since skipped reserved taints leave fewer entries.
  p.Entries.reserve(diff.Added.size() + diff.Changed.size() + diff.Removed.size());
  for (const auto& r : diff.Added) {
    if (!r.IsReservedTaint()) p.Entries.push_back({r, Op::Add, std::monostate{}, content(local, r)});
  }
  for (const auto& r : diff.Changed) {
    if (!r.IsReservedTaint()) p.Entries.push_back({r, Op::Change, content(diff.Remote, r), content(local, r)});
  }
  for (const auto& r : diff.Removed) {
    if (!r.IsReservedTaint()) p.Entries.push_back({r, Op::Delete, content(diff.Remote, r), std::monostate{}});
  }
  std::sort(p.Entries.begin(), p.Entries.end(), [](const PlanEntry& a, const PlanEntry& b) {
    return std::tie(a.Ref.Category, a.Ref.Key) < std::tie(b.Ref.Category, b.Ref.Key);
  });
  return p;
}

// Only the logger is checked here. The store and remote pointers are kept as given.
Result<std::unique_ptr<Syncer>> NewSyncer(Store* store, Remote* remote, std::shared_ptr<platform::log::Logger> log) {
  if (!log) return errors::Fail(errors::New("sync: logger is required"));
  std::unique_ptr<Syncer> s(new Syncer());
  s->store_ = store;
  s->remote_ = remote;
  s->log_ = std::move(log);
  s->backoff_ = defaultApplyBackoff;
  s->pollBackoff_ = defaultPollBackoff;
  return s;
}

Result<Syncer::LocalSet> Syncer::loadLocal(const Context& ctx) {
  OSTREL_TRY_ASSIGN(auto set, store_->LoadHashed(ctx));
  // Loading can succeed while hashing fails, so the hash result is checked on its own.
  if (!set.Hashes) return errors::Fail(errors::Errorf("hash local files: %w", set.Hashes.error()));
  return LocalSet{std::move(set.Set), std::move(*set.Hashes)};
}

Result<Plan> Syncer::planFrom(const Context& ctx, const domain::ResourceSet& local, const domain::Manifest& manifest) {
  auto diff = remote_->DiffManifest(ctx, manifest);
  if (!diff) return errors::Fail(errors::Errorf("compare local files with the account: %w", diff.error()));
  return buildPlan(local, manifest, *diff);
}

Result<Plan> Syncer::computePlan(const Context& ctx) {
  OSTREL_TRY_ASSIGN(const auto local, loadLocal(ctx));
  return planFrom(ctx, local.set, local.manifest);
}

// The confirmation callback is consulted only when approval is not automatic, and a missing
// callback counts as a cancellation. On success the whole remote snapshot is passed to Save.
Status Syncer::Pull(const Context& ctx, bool autoApprove, const ConfirmPull& confirm) {
  log_->Info("pull", {{"auto_approve", autoApprove}});
  if (!autoApprove) {
    if (!confirm) return errors::Fail(ErrCanceled);
    OSTREL_TRY_ASSIGN(const bool ok, confirm(ctx));
    if (!ok) return errors::Fail(ErrCanceled);
  }
  auto remote = remote_->BatchGet(ctx);
  if (!remote) return errors::Fail(errors::Errorf("pull: fetch remote snapshot: %w", remote.error()));
  if (auto st = store_->Save(ctx, *remote); !st) {
    return errors::Fail(errors::Errorf("pull: save local files: %w", st.error()));
  }
  return {};
}

Result<Plan> Syncer::Diff(const Context& ctx) {
  log_->Info("diff");
  return computePlan(ctx);
}

// Only base-version conflicts are retried, and they are retried at once without backoff. After
// three conflicts in a row, the returned error wraps both ErrNotConverged and the conflict.
Result<domain::ValidateResult> Syncer::Validate(const Context& ctx) {
  log_->Info("validate");
  for (int attempt = 1; attempt <= kValidateAttempts; ++attempt) {
    OSTREL_TRY_ASSIGN(const auto plan, computePlan(ctx));
    auto res = remote_->Validate(ctx, plan.batchApply(), plan.BaseVersion);
    if (res) return domain::NewValidateResult(*res, plan.Manifest);
    if (errors::Is(res.error(), bff::ErrBaseVersionConflict)) {
      log_->Info("validate: base version moved; re-diffing", {{"attempt", attempt}});
      continue;
    }
    return errors::Fail(res.error());
  }
  return errors::Fail(
      errors::Errorf("%w after %d attempts: %w", ErrNotConverged, kValidateAttempts, bff::ErrBaseVersionConflict));
}

// Every return carries a plan with its error, so callers can report what was attempted. Exhausted
// retries carry an empty Plan.
Syncer::PushOutcome Syncer::Push(const Context& ctx, bool autoApprove, const ShowPlan& show,
                                 const ConfirmPush& confirm) {
  log_->Info("push", {{"auto_approve", autoApprove}});
  // These three values record how the previous attempt ended. Together they decide what an empty
  // re-diff means and which error ends the loop.
  bool prevTransient = false;
  bool lastConflict = false;
  Plan lastPlan;
  Error lastTransient;
  for (int attempt = 1; attempt <= kPushAttempts; ++attempt) {
    auto planned = computePlan(ctx);
    if (!planned) return {Plan{}, planned.error()};
    Plan plan = std::move(*planned);
    if (plan.Empty()) {
      // After a transient failure an empty plan means that apply had landed.
      if (prevTransient) return {std::move(lastPlan), Error()};
      return {std::move(plan), Error()};
    }
    // This is copied rather than moved because plan is still needed for the apply below.
    lastPlan = plan;
    // show and confirm run on every attempt, so each re-diffed plan is shown and approved again.
    if (show) {
      if (auto st = show(ctx, plan); !st) return {std::move(plan), st.error()};
    }
    if (!autoApprove) {
      if (!confirm) return {std::move(plan), ErrCanceled};
      auto ok = confirm(ctx, plan);
      if (!ok) return {std::move(plan), ok.error()};
      if (!*ok) return {std::move(plan), ErrCanceled};
    }
    // The apply is conditioned on the base version the diff saw. A conflict means the account
    // changed since that diff.
    auto applied = remote_->BatchApply(ctx, plan.batchApply(), plan.BaseVersion);
    if (applied) return {std::move(plan), Error()};
    const Error& err = applied.error();
    if (errors::Is(err, bff::ErrBaseVersionConflict)) {
      log_->Info("push: base version moved; re-diffing", {{"attempt", attempt}});
      prevTransient = false;
      lastConflict = true;
      continue;
    }
    // A missing token is returned unwrapped and is never retried.
    if (errors::Is(err, bff::ErrTokenUnavailable)) return {std::move(plan), err};
    if (errors::Is(err, bff::ErrRateLimited) || errors::Is(err, bff::ErrServiceUnavailable) ||
        errors::Is(err, bff::ErrTimeout) || errors::Is(err, bff::ErrOutcomeIndeterminate)) {
      // A cancelled or expired context ends the loop with the context's own error before any wait.
      if (auto done = ctx.Err()) return {std::move(plan), done};
      log_->Info("push: apply failed transiently; backing off then re-diffing", {{"attempt", attempt}});
      // No wait follows the last attempt, because the loop ends right after it.
      if (attempt < kPushAttempts) {
        // attempt - 1 gives the first retry the base delay: after attempt 1 the wait is 250–500ms,
        // and after attempt 2 it is 0.5–1s. A longer server Retry-After overrides the computed
        // wait.
        Duration wait = backoff_(attempt - 1);
        wait = std::max(wait, bff::RetryAfter(err));
        if (auto st = sleep(ctx, wait); !st) return {std::move(plan), st.error()};
      }
      prevTransient = true;
      lastConflict = false;
      lastTransient = err;
      continue;
    }
    // Any other error is final and gets the push context added.
    return {std::move(plan), errors::Errorf("push: apply changes: %w", err)};
  }
  // The kind of the final attempt's failure picks the error: a conflict or the last transient
  // error.
  if (lastConflict) {
    return {Plan{}, errors::Errorf("%w after %d attempts: %w", ErrNotConverged, kPushAttempts,
                                   bff::ErrBaseVersionConflict)};
  }
  return {Plan{}, errors::Errorf("%w: apply kept failing after %d attempts: %w", ErrNotConverged, kPushAttempts,
                                 lastTransient)};
}

}  // namespace ostrel::sync
