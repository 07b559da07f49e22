// SIGINT and SIGTERM cancel the run's context; they never end the process by
// themselves. One watcher thread receives them with sigwait: the signals are
// blocked in every other thread, so that a blocking read (a prompt waiting
// for its line) is never interrupted and mistaken for the end of input.
#pragma once

#include <signal.h>

#include <atomic>
#include <thread>

#include "internal/platform/context/context.h"

namespace ostrel::main {

class SignalWatcher {
 public:
  enum class Watch { Now, Later };
  // Blocks SIGINT and SIGTERM in the calling thread, and so in every thread it
  // starts afterwards; call it before any other thread exists. Starts the
  // watcher now, or on Start: a signal that arrives before stays pending and
  // is received then, so none is lost.
  explicit SignalWatcher(platform::context::Context ctx, Watch when = Watch::Now);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // Starts the watcher thread unless it runs already.
  void Start();
  // Ends the watcher; signals that arrive later stay blocked and are discarded.
  void Stop();
  // Signals received so far (the first cancels, the rest are absorbed).
  int Received() const { return received_.load(); }

 private:
  void loop();

  platform::context::Context ctx_;
  sigset_t set_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> received_{0};
  std::thread thread_;
  bool started_ = false;
};

}  // namespace ostrel::main
