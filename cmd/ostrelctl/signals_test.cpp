/*
 * Exercises SignalWatcher by raising SIGINT and SIGTERM at the test process itself with kill. A
 * signal must cancel the context rather than end the process, a signal sent before a deferred
 * Start must still be received, and a watcher that sees no signal must cancel nothing. A read
 * blocked in another thread must also survive the signal. Each test builds its watcher before
 * starting any thread of its own, because the constructor blocks the signals only in the calling
 * thread and the threads it starts later.
 */
#include "cmd/ostrelctl/signals.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace ostrel::main {
namespace {

using namespace std::chrono_literals;
using platform::context::Context;
using platform::context::ErrCanceled;

TEST(SignalWatcher, FirstSignalCancelsLaterOnesAreAbsorbed) {
  Context ctx = Context().WithCancel();
  SignalWatcher w(ctx);
  ASSERT_FALSE(ctx.Done());
  // kill targets this process. The signal is blocked here, so it stays pending until the watcher's
  // sigwait takes it, and the process survives.
  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  ASSERT_TRUE(ctx.WaitCancelled(10s));
  EXPECT_TRUE(ctx.Err().SameAs(ErrCanceled));
  // A second signal (SIGTERM this time) while winding down changes nothing
  // and does not end the process.
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  // Received rises to 2 only once the watcher has taken the SIGTERM. Polling against a deadline
  // keeps a signal that is never received from hanging the test.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (w.Received() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(w.Received(), 2);
  EXPECT_TRUE(ctx.Err().SameAs(ErrCanceled));
  w.Stop();
}

TEST(SignalWatcher, ASignalBeforeALaterStartIsReceivedAtTheStart) {
  Context ctx = Context().WithCancel();
  SignalWatcher w(ctx, SignalWatcher::Watch::Later);
  ASSERT_EQ(kill(getpid(), SIGINT), 0);  // blocked, so pending: the process lives on
  // Nothing receives the pending SIGINT until Start, so the context is still live here.
  EXPECT_FALSE(ctx.Done());
  w.Start();
  ASSERT_TRUE(ctx.WaitCancelled(10s));
  EXPECT_TRUE(ctx.Err().SameAs(ErrCanceled));
  w.Start();  // a second start changes nothing
  w.Stop();
}

TEST(SignalWatcher, StoppingWithoutASignalCancelsNothing) {
  Context ctx = Context().WithCancel();
  {
    SignalWatcher w(ctx);
  }
  EXPECT_FALSE(ctx.Done());
}

TEST(SignalWatcher, PendingReadIsNotMistakenForTheEndOfInput) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Context ctx = Context().WithCancel();
  SignalWatcher w(ctx);  // blocks the signals before the reader starts
  std::string got;
  std::thread reader([&] {
    char buf[16];
    // The reader inherits the blocked mask, so the SIGINT below cannot cut this read short; it
    // returns only once the test writes to the pipe.
    ssize_t n = read(fds[0], buf, sizeof buf);
    got = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : (n == 0 ? "<end of input>" : "<read failed>");
  });
  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  ASSERT_TRUE(ctx.WaitCancelled(10s));
  // The line is written only after the cancel has been seen, so a read ended by the signal would
  // already hold end of input or a failure.
  ASSERT_EQ(write(fds[1], "y\n", 2), 2);
  reader.join();
  EXPECT_EQ(got, "y\n") << "the prompt keeps waiting for its line";
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace ostrel::main
