// ostrel-devservice: runs the development service until it is stopped
// (SIGINT, SIGTERM or the end of standard input) and prints, one per line,
// the environment that points the tool at it ("NAME=value"; "NAME=" unsets),
// then "# ready".
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "testing/dev_service.h"

int main() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  ostrel::testing::DevService svc(ostrel::testing::SampleAccount());
  for (const auto& [name, value] : svc.Env()) std::printf("%s=%s\n", name.c_str(), value ? value->c_str() : "");
  std::printf("# ready\n");
  std::fflush(stdout);

  // Ends with a signal, or when whoever started us closes our input.
  std::thread stdinWatch([] {
    char buf[256];
    while (::read(0, buf, sizeof buf) > 0) {
    }
    kill(getpid(), SIGTERM);
  });
  stdinWatch.detach();
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
