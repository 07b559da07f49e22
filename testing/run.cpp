/*
 * Starts a child process with pipes on its three standard streams and collects what it prints. The
 * constructor builds argv and a filtered environment before forking, then keeps the parent's pipe
 * ends. pump polls those ends, feeding the stored input to the child and appending its output to
 * result_. WaitForStderr and Wait drive pump until a text appears, both outputs close, or the
 * deadline passes. Wait reaps the child and clears pid_, so the destructor only kills and reaps a
 * child that was never waited for.
 */
#include "testing/run.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace ostrel::testing {

namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::vector<std::string> childEnvironment(const RunOptions& opts) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    std::string_view name = kv.substr(0, kv.find('='));
    // Inherited OSTREL_ variables are always dropped. So is any inherited variable that opts.env
    // names, even one it only unsets.
    if (name.starts_with("OSTREL_")) continue;
    bool overridden = false;
    for (const auto& [n, v] : opts.env) overridden = overridden || n == name;
    if (!overridden) env.emplace_back(kv);
  }
  // A later change of the same variable wins.
  for (std::size_t i = 0; i < opts.env.size(); ++i) {
    const auto& [n, v] = opts.env[i];
    bool later = false;
    for (std::size_t j = i + 1; j < opts.env.size(); ++j) later = later || opts.env[j].first == n;
    if (v && !later) env.push_back(n + "=" + *v);
  }
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Process::Process(const std::string& binary, const std::vector<std::string>& args, const RunOptions& opts)
    : input_(opts.input), deadline_(std::chrono::steady_clock::now() + opts.timeout) {
  // Writing to a child that has already ended must fail, not kill the test.
  signal(SIGPIPE, SIG_IGN);

  // argv and envp are built before fork because the child may make only async-signal-safe calls,
  // and allocation is not one.
  std::vector<std::string> argvStrings{binary};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<std::string> envStrings = childEnvironment(opts);
  std::vector<char*> argv = pointers(argvStrings);
  std::vector<char*> envp = pointers(envStrings);

  int in[2], out[2], err[2];
  // O_CLOEXEC closes the unused pipe ends in the child at exec. The dup2 copies onto 0, 1 and 2 do
  // not carry the flag, so they survive.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2 failed");
  }
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Only async-signal-safe calls until exec.
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // Exit code 126 marks a failed chdir and 127 a failed execve, both before the program runs.
    if (!opts.dir.empty() && chdir(opts.dir.c_str()) != 0) _exit(126);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Ignored dispositions survive exec, so SIGPIPE must be reset here, or the parent's SIG_IGN
    // would reach the child.
    signal(SIGPIPE, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    execve(binary.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  inFd_ = in[1];
  outFd_ = out[0];
  errFd_ = err[0];
  // Non-blocking stdin lets pump write only what the pipe accepts without stalling output
  // collection. Empty input closes stdin at once, so the child reads end of file.
  fcntl(inFd_, F_SETFL, O_NONBLOCK);
  if (input_.empty()) closeFd(inFd_);
}

Process::~Process() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }
  closeFd(inFd_);
  closeFd(outFd_);
  closeFd(errFd_);
}

void Process::Signal(int sig) const { ::kill(pid_, sig); }

// Moves what is ready between the pipes; false once both outputs are closed.
bool Process::pump(int timeoutMs) {
  if (outFd_ < 0 && errFd_ < 0) return false;
  pollfd fds[3];
  int n = 0;
  if (outFd_ >= 0) fds[n++] = {outFd_, POLLIN, 0};
  if (errFd_ >= 0) fds[n++] = {errFd_, POLLIN, 0};
  if (inFd_ >= 0) fds[n++] = {inFd_, POLLOUT, 0};
  int r = poll(fds, static_cast<nfds_t>(n), timeoutMs);
  if (r < 0 && errno != EINTR) throw std::runtime_error("poll failed");
  char buf[65536];
  for (int i = 0; i < n; ++i) {
    if (!fds[i].revents) continue;
    int fd = fds[i].fd;
    if (fd == inFd_) {
      ssize_t w = ::write(inFd_, input_.data() + written_, input_.size() - written_);
      if (w > 0) written_ += static_cast<std::size_t>(w);
      // With SIGPIPE ignored, writing to a child that closed stdin fails with EPIPE, and the pipe
      // is then dropped instead of retried.
      if (w < 0 && errno != EAGAIN) closeFd(inFd_);
      if (written_ == input_.size()) closeFd(inFd_);
      continue;
    }
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got > 0) {
      (fd == outFd_ ? result_.out : result_.err).append(buf, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      closeFd(fd == outFd_ ? outFd_ : errFd_);
    }
  }
  return outFd_ >= 0 || errFd_ >= 0;
}

bool Process::WaitForStderr(const std::string& text) {
  while (result_.err.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline_) return false;
    if (!pump(100)) return result_.err.find(text) != std::string::npos;
  }
  return true;
}

RunResult Process::Wait() {
  while (pump(100)) {
    if (std::chrono::steady_clock::now() > deadline_) {
      ::kill(pid_, SIGKILL);
      break;
    }
  }
  closeFd(inFd_);
  int status = 0;
  struct rusage usage {};
  while (wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  result_.maxRSSKiB = usage.ru_maxrss;
  // Clearing pid_ keeps the destructor from killing a reaped process. The drain below gathers
  // output still buffered in the pipes after a kill.
  pid_ = -1;
  // What is left after a kill.
  while (pump(0)) {
  }
  if (WIFEXITED(status)) result_.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
  return result_;
}

RunResult Run(const std::string& binary, const std::vector<std::string>& args, const RunOptions& opts) {
  Process p(binary, args, opts);
  return p.Wait();
}

}  // namespace ostrel::testing
