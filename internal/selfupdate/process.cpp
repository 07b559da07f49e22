#include "internal/selfupdate/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "internal/platform/fs/fs.h"
#include "internal/platform/text/text.h"

extern char** environ;

namespace ostrel::selfupdate {

namespace {

// The output of a tool that talks far more than expected is cut here.
constexpr std::size_t kMaxOutput = 1 << 20;
constexpr int kPollMillis = 50;

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

int pollMillis(const platform::context::Context& ctx) {
  int wait = kPollMillis;
  if (auto rem = ctx.Remaining()) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*rem).count();
    wait = static_cast<int>(std::clamp<long long>(ms, 1, kPollMillis));
  }
  return wait;
}

errors::Error waitStatusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return errors::New("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    const char* name = strsignal(WTERMSIG(status));
    return errors::New("signal: " +
                       platform::text::LowerFirstLetter(name ? name : ("signal " + std::to_string(WTERMSIG(status)))));
  }
  return errors::New("exit status unknown");
}

struct spawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  spawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~spawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Starts path with standard input from /dev/null and both outputs on out, in
// a process group of its own. Fails with the spawn's own reason.
errors::Result<pid_t> spawn(const std::string& path, const std::vector<std::string>& args, int out) {
  spawnSetup s;
  posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&s.actions, out, 1);
  posix_spawn_file_actions_adddup2(&s.actions, out, 2);
  // The program's own signal handling (a watcher thread with the signals
  // blocked) must not reach the child.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &defaults);
  posix_spawnattr_setpgroup(&s.attr, 0);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &s.actions, &s.attr, argv.data(), environ);
  if (rc != 0) return errors::Fail(errors::New("fork/exec " + path + ": " + platform::fs::ErrnoText(rc)));
  return pid;
}

// Reads fd into output (up to kMaxOutput) until the output ends or the
// context is done; the context's error in the second case.
errors::Error readOutput(const platform::context::Context& ctx, int fd, std::string& output) {
  char buf[8192];
  while (true) {
    if (auto e = ctx.Err()) return e;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, pollMillis(ctx));
    if (n < 0 && errno != EINTR) return {};
    if (n <= 0) continue;
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return {};
    if (output.size() < kMaxOutput) {
      output.append(buf, std::min<std::size_t>(static_cast<std::size_t>(got), kMaxOutput - output.size()));
    }
  }
}

// Waits for the child to end; once the context is done (or was already,
// ctxErr set) the whole group is killed first. The run's error.
errors::Error reap(const platform::context::Context& ctx, pid_t pid, errors::Error ctxErr) {
  int status = 0;
  while (true) {
    if (ctxErr) ::kill(-pid, SIGKILL);
    pid_t w = ::waitpid(pid, &status, ctxErr ? 0 : WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return errors::New("wait: " + platform::fs::ErrnoText(errno));
    if (w == 0) {
      // The child closed its output but has not ended yet.
      if (auto e = ctx.Err()) {
        ctxErr = e;
        continue;
      }
      ::poll(nullptr, 0, pollMillis(ctx));
    }
  }
  if (ctxErr) {
    // Whatever the child's own status, the run was ended from here.
    errors::Error st = waitStatusError(status);
    return errors::Wrap((st ? st.Text() : std::string("signal: killed")), {ctxErr});
  }
  return waitStatusError(status);
}

}  // namespace

std::string lookPath(std::string_view name) {
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  while (true) {
    auto colon = path.find(':');
    std::string dir(path.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + std::string(name);
    if (isExecutableFile(candidate)) return dir.front() == '/' ? candidate : std::string();
    if (colon == std::string_view::npos) return {};
    path.remove_prefix(colon + 1);
  }
}

processResult runProcess(const platform::context::Context& ctx, const std::string& path,
                         const std::vector<std::string>& args) {
  processResult res;
  if (auto e = ctx.Err()) {
    res.err = e;
    return res;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    res.err = errors::New("pipe: " + platform::fs::ErrnoText(errno));
    return res;
  }
  auto pid = spawn(path, args, fds[1]);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    res.err = pid.error();
    return res;
  }
  // A grandchild that keeps the pipe open is ended with the group.
  errors::Error ctxErr = readOutput(ctx, fds[0], res.output);
  ::close(fds[0]);
  res.err = reap(ctx, *pid, ctxErr);
  return res;
}

}  // namespace ostrel::selfupdate
