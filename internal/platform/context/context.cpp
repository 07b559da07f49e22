/*
 * Implements cancellable contexts as a chain of shared states, each pointing at its parent, with
 * the deadline and clock copied down when a child is made. Err walks the chain looking for a
 * cancelled state, then checks this context's own deadline against its clock. Cancel marks one
 * state under a global lock and wakes every waiter, and WaitCancelled rechecks the whole chain, so
 * a parent's cancel reaches blocked children. RealClock sleeps by waiting on that condition, while
 * FakeClock records each sleep and moves its own time forward instead.
 */
#include "internal/platform/context/context.h"

#include <atomic>
#include <condition_variable>

namespace ostrel::platform::context {

const errors::Error ErrCanceled = errors::New("context canceled");
const errors::Error ErrDeadlineExceeded = errors::New("context deadline exceeded");

namespace {
// One lock and condition for every context: cancellation is rare, and a
// single condition lets a parent's cancel wake waiters on any descendant.
std::mutex gMu;
std::condition_variable gCv;

class Real : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point WallNow() const override { return std::chrono::system_clock::now(); }
  errors::Status Sleep(const Context& ctx, Duration d) override {
    if (auto e = ctx.Err()) return errors::Fail(e);
    Duration wait = d;
    // The wait is cut to the time left before the deadline. A passed deadline gives zero or less,
    // so the wait is skipped and the second Err reports it.
    if (auto rem = ctx.Remaining(); rem && *rem < wait) wait = *rem;
    if (wait > Duration::zero()) ctx.WaitCancelled(wait);
    // The wait may end early through cancellation; checking Err again turns that into the cause.
    if (auto e = ctx.Err()) return errors::Fail(e);
    return {};
  }
};
}  // namespace

struct Context::State {
  std::shared_ptr<State> parent;
  Clock* clock = nullptr;
  std::optional<TimePoint> deadline;  // effective: min of own and parent's
  std::atomic<bool> cancelled{false};
  errors::Error cause;  // written once under gMu before cancelled is set
};

Clock& RealClock() {
  static Real real;
  return real;
}

FakeClock::FakeClock() : now_(TimePoint(std::chrono::hours(1000))), wall_(std::chrono::sys_days(std::chrono::year(2026) / 1 / 1)) {}

TimePoint FakeClock::Now() const {
  std::lock_guard l(mu_);
  return now_;
}

std::chrono::system_clock::time_point FakeClock::WallNow() const {
  std::lock_guard l(mu_);
  return wall_;
}

void FakeClock::Advance(Duration d) {
  std::lock_guard l(mu_);
  now_ += d;
  // Wall time moves by the same amount, so both readings stay in step.
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

std::vector<Duration> FakeClock::Sleeps() const {
  std::lock_guard l(mu_);
  return sleeps_;
}

errors::Status FakeClock::Sleep(const Context& ctx, Duration d) {
  if (auto e = ctx.Err()) return errors::Fail(e);
  {
    std::lock_guard l(mu_);
    // Records the requested d, not the clipped step, so tests see the schedule as it was asked
    // for.
    sleeps_.push_back(d);
  }
  Duration step = d;
  if (auto rem = ctx.Remaining(); rem && *rem < step) step = *rem;
  // Advancing by the time left lands exactly on the deadline, so the next Err reports
  // ErrDeadlineExceeded.
  if (step > Duration::zero()) Advance(step);
  if (auto e = ctx.Err()) return errors::Fail(e);
  return {};
}

Context::Context() : s_(std::make_shared<State>()) { s_->clock = &RealClock(); }

Clock& Context::clock() const { return *s_->clock; }

errors::Error Context::Err() const {
  // A cancellation anywhere up the chain is reported ahead of a deadline.
  for (const State* s = s_.get(); s; s = s->parent.get()) {
    if (s->cancelled.load(std::memory_order_acquire)) {
      std::lock_guard l(gMu);
      // Taking the lock pairs with Cancel, which writes the cause before it sets the flag.
      return s->cause;
    }
  }
  // Only this state's deadline is checked, because it already holds the earliest of its ancestors'
  // deadlines, copied when it was made.
  if (s_->deadline && s_->clock->Now() >= *s_->deadline) return ErrDeadlineExceeded;
  return errors::Error();
}

bool Context::Done() const { return static_cast<bool>(Err()); }


std::optional<Duration> Context::Remaining() const {
  if (!s_->deadline) return std::nullopt;
  return std::chrono::duration_cast<Duration>(*s_->deadline - s_->clock->Now());
}

Context Context::WithCancel() const {
  auto s = std::make_shared<State>();
  s->parent = s_;
  s->clock = s_->clock;
  // The copied parent deadline is an upper bound that WithDeadline can only move earlier.
  s->deadline = s_->deadline;
  return Context(std::move(s));
}

Context Context::WithDeadline(TimePoint deadline) const {
  Context c = WithCancel();
  if (!c.s_->deadline || deadline < *c.s_->deadline) c.s_->deadline = deadline;
  return c;
}

// The timeout counts from this context's clock, so a fake clock gives deadlines in fake time.
Context Context::WithTimeout(Duration d) const { return WithDeadline(s_->clock->Now() + d); }

Context Context::WithClock(Clock& clock) const {
  Context c = WithCancel();
  c.s_->clock = &clock;
  return c;
}

void Context::Cancel(errors::Error cause) const {
  {
    std::lock_guard l(gMu);
    // A second Cancel keeps the first cause.
    if (s_->cancelled.load()) return;
    s_->cause = cause ? cause : ErrCanceled;
    s_->cancelled.store(true, std::memory_order_release);
  }
  gCv.notify_all();
}

bool Context::WaitCancelled(Duration d) const {
  auto cancelled = [&] {
    for (const State* s = s_.get(); s; s = s->parent.get()) {
      if (s->cancelled.load(std::memory_order_acquire)) return true;
    }
    return false;
  };
  std::unique_lock l(gMu);
  // The predicate checks every ancestor too, so notify_all from a parent's cancel ends this wait.
  return gCv.wait_for(l, d, cancelled);
}

}  // namespace ostrel::platform::context
