/*
 * Exercises Context cancellation and deadlines. A cause given to Cancel reaches children but not
 * the root. A timeout is capped by the parent's remaining time on a FakeClock. A real sleep is
 * ended by a cancel from another thread, which TellingClock lets start only once the sleep has
 * begun.
 */
#include "internal/platform/context/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace ostrel::platform::context {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancellingAParentEndsItsChildrenWithTheCause) {
  Context root;
  Context parent = root.WithCancel();
  Context child = parent.WithTimeout(1h);
  EXPECT_FALSE(child.Done());
  errors::Error interrupted = errors::New("interrupted");
  parent.Cancel(interrupted);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err().SameAs(interrupted));
  EXPECT_FALSE(root.Done());
  parent.Cancel();  // the first cause stays
  EXPECT_TRUE(parent.Err().SameAs(interrupted));
}

TEST(Context, DeadlineOnAFakeClock) {
  FakeClock clock;
  Context ctx = Context().WithClock(clock).WithTimeout(10s);
  Context inner = ctx.WithTimeout(1h);  // cannot outlive its parent
  EXPECT_EQ(*inner.Remaining(), 10s);
  ASSERT_TRUE(clock.Sleep(ctx, 4s).has_value());
  EXPECT_EQ(*ctx.Remaining(), 6s);
  auto st = clock.Sleep(ctx, 30s);  // cut at the deadline
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(errors::Is(st.error(), ErrDeadlineExceeded));
  // The fake clock records each requested duration, the 30s too, even though that sleep was cut
  // off after 6s.
  EXPECT_EQ(clock.Sleeps(), (std::vector<Duration>{4s, 30s}));
  EXPECT_TRUE(inner.Done());
}

// Real time that says when the sleeper first reads it: a real sleep reads the
// clock (for the deadline) as it begins.
class TellingClock : public Clock {
 public:
  TimePoint Now() const override {
    // exchange lets only the first read after arming fulfil the promise, since a second set_value
    // on it would throw.
    if (armed.exchange(false)) read.set_value();
    return RealClock().Now();
  }
  std::chrono::system_clock::time_point WallNow() const override { return RealClock().WallNow(); }
  errors::Status Sleep(const Context& ctx, Duration d) override { return RealClock().Sleep(ctx, d); }

  mutable std::atomic<bool> armed{false};
  mutable std::promise<void> read;
};

TEST(Context, RealSleepEndsAtOnceOnCancel) {
  TellingClock clock;
  Context ctx = Context().WithClock(clock).WithTimeout(2h).WithCancel();
  std::thread t([&, begun = clock.read.get_future()] {
    begun.wait();
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  // Armed only now, so the clock reads made while building ctx do not count as the sleep
  // beginning.
  clock.armed = true;
  auto st = RealClock().Sleep(ctx, 1h);
  t.join();
  EXPECT_FALSE(st.has_value());
  EXPECT_TRUE(errors::Is(st.error(), ErrCanceled));
  // Well under the hour: the cancel ended the sleep, not the timeout or the full duration.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1h);
}

}  // namespace
}  // namespace ostrel::platform::context
