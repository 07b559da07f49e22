// Running the built binary as a user would: arguments, environment, working
// directory and standard input in; exit code, standard output and standard
// error out.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::testing {

struct RunOptions {
  // Changes to the environment: a value sets, nullopt unsets, a later change
  // of the same name wins. Applied after the program's own variables
  // (OSTREL_*) were removed, so that nothing of the developer's shell leaks
  // into a test.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::string dir;    // working directory; empty keeps the current one
  std::string input;  // written to standard input, which is then closed
  std::chrono::seconds timeout{60};  // the child is killed after this long
};

struct RunResult {
  int exitCode = -1;  // -1 when the child was ended by a signal
  int signal = 0;     // the signal that ended it, or 0
  std::string out;
  std::string err;
  long maxRSSKiB = 0;  // the child's peak resident memory
};

// A started child process with its output being collected.
class Process {
 public:
  Process(const std::string& binary, const std::vector<std::string>& args, const RunOptions& opts = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  // Waits until output containing text appears on standard error (or the
  // child ends); returns whether it appeared.
  bool WaitForStderr(const std::string& text);
  // Collects the rest of the output and waits for the child to end.
  RunResult Wait();

 private:
  bool pump(int timeoutMs);

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  int inFd_ = -1;
  std::string input_;
  std::size_t written_ = 0;
  std::chrono::steady_clock::time_point deadline_;
  RunResult result_;
};

// Runs the binary to its end.
RunResult Run(const std::string& binary, const std::vector<std::string>& args, const RunOptions& opts = {});

}  // namespace ostrel::testing
