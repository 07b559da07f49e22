#include "cmd/ostrelctl/signals.h"

#include <pthread.h>

namespace ostrel::main {

SignalWatcher::SignalWatcher(platform::context::Context ctx, Watch when) : ctx_(std::move(ctx)) {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  if (when == Watch::Now) Start();
}

void SignalWatcher::Start() {
  if (started_) return;
  started_ = true;
  thread_ = std::thread([this] { loop(); });
}

SignalWatcher::~SignalWatcher() { Stop(); }

void SignalWatcher::loop() {
  for (;;) {
    int sig = 0;
    if (sigwait(&set_, &sig) != 0) continue;
    if (stopping_.load()) return;
    received_.fetch_add(1);
    ctx_.Cancel();  // the first cancellation wins; later ones change nothing
  }
}

void SignalWatcher::Stop() {
  if (!thread_.joinable()) return;
  stopping_.store(true);
  // Wake the watcher with a signal addressed to it alone.
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

}  // namespace ostrel::main
