// Cancellation, deadlines and an injectable clock. Every wait in the program
// goes through a Context so that Ctrl-C and deadlines end it at once, and so
// that tests can run retry and poll schedules on a fake clock.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/errors/errors.h"

namespace ostrel::platform::context {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// The value of a context cancelled without a cause of its own.
extern const errors::Error ErrCanceled;        // "context canceled"
extern const errors::Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  virtual std::chrono::system_clock::time_point WallNow() const = 0;
  // Waits for d or until ctx is done, whichever comes first; returns ctx's
  // error when it ended the wait.
  virtual errors::Status Sleep(const Context& ctx, Duration d) = 0;
};

Clock& RealClock();

// A clock that moves only when told, or when something sleeps on it. Sleep
// records the requested wait and advances time by it (up to the context's
// deadline), so schedules run in microseconds.
class FakeClock : public Clock {
 public:
  FakeClock();
  TimePoint Now() const override;
  std::chrono::system_clock::time_point WallNow() const override;
  errors::Status Sleep(const Context& ctx, Duration d) override;
  void Advance(Duration d);
  std::vector<Duration> Sleeps() const;

 private:
  mutable std::mutex mu_;
  TimePoint now_;
  std::chrono::system_clock::time_point wall_;
  std::vector<Duration> sleeps_;
};

class Context {
 public:
  // The background context: never done, real clock.
  Context();

  Clock& clock() const;
  // Cancelled, or the deadline has passed on this context's clock.
  bool Done() const;
  // Null while not done; the cancellation cause, or ErrDeadlineExceeded.
  errors::Error Err() const;
  // Time left before the deadline (nullopt without one; zero or less when passed).
  std::optional<Duration> Remaining() const;

  // Children: cancelling a parent cancels its children; a child's deadline
  // is the earlier of its own and its parent's.
  Context WithCancel() const;
  Context WithDeadline(TimePoint deadline) const;
  Context WithTimeout(Duration d) const;
  Context WithClock(Clock& clock) const;

  // Cancels this context and its children with a cause (ErrCanceled when
  // null). The first cancellation wins. Safe from any thread.
  void Cancel(errors::Error cause = errors::Error()) const;

  // Waits in real time until the context is cancelled or d has passed;
  // returns whether it was cancelled. Used by RealClock::Sleep.
  bool WaitCancelled(Duration d) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace ostrel::platform::context
