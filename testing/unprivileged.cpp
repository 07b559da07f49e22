/*
 * Runs a test step in a forked child as an unprivileged user and brings back its result through a
 * pipe. When running as root, the parent looks up the user nobody and gives it the directories in
 * reach. The child then drops groups, group and user, and checks that it can search each
 * directory. Without root the child keeps the current user. The child writes one report, a kind
 * byte and text, and calls _exit. The parent reads to end of file, reaps the child, and returns
 * the text, an unexpected for an unavailable setup, or an exception.
 */
#include "testing/unprivileged.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>

namespace ostrel::testing {

namespace {

// The first byte of the child's report says what follows it.
constexpr char kRan = 'R';
constexpr char kUnavailable = 'U';
constexpr char kThrew = 'X';

void writeAll(int fd, const std::string& data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

[[noreturn]] void report(int fd, char kind, const std::string& text, int code = 0) {
  writeAll(fd, std::string(1, kind) + text);
  // No exit handlers, no flushing of buffers the parent owns, no leak check
  // of a half-copied process.
  _exit(code);
}

// End of file comes only when the child's write end closes, at its exit, because the parent closed
// its own copy first.
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return out;
    out.append(buf, static_cast<std::size_t>(got));
  }
}

void chownTree(const std::string& root, uid_t uid, gid_t gid) {
  namespace fs = std::filesystem;
  auto give = [&](const std::string& p) {
    // lchown changes links themselves, and the directory iterator does not follow them. The first
    // failure throws before any fork.
    if (::lchown(p.c_str(), uid, gid) != 0) {
      throw std::runtime_error("lchown " + p + ": " + std::strerror(errno));
    }
  };
  give(root);
  for (const auto& e : fs::recursive_directory_iterator(root)) give(e.path().string());
}

}  // namespace

std::expected<std::string, std::string> AsUnprivilegedUser(const std::vector<std::string>& reach,
                                                           const std::function<std::string()>& step) {
  const bool root = ::geteuid() == 0;
  uid_t uid = 65534;
  gid_t gid = 65534;
  if (root) {
    // Looked up before the fork: name services are not safe in the child.
    if (const passwd* pw = ::getpwnam("nobody")) {
      uid = pw->pw_uid;
      gid = pw->pw_gid;
    }
    if (uid == 0) return std::unexpected("the user nobody is root here");
    for (const auto& dir : reach) chownTree(dir, uid, gid);
  }

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    ::close(fds[0]);
    const int out = fds[1];
    if (root) {
      // Groups first: once the user is changed they can no longer be dropped.
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
        report(out, kUnavailable, std::string("cannot become the user nobody: ") + std::strerror(errno));
      }
      // If setuid(0) succeeds, privileges were not fully dropped, so the step is not run.
      if (::setuid(0) == 0) report(out, kUnavailable, "the user nobody can become root again here");
      // A change of user hides parts of /proc/self (environ) from the process
      // itself; the sanitizers read them.
      ::prctl(PR_SET_DUMPABLE, 1);
    }
    for (const auto& dir : reach) {
      if (::access(dir.c_str(), X_OK) != 0) {
        report(out, kUnavailable, "the unprivileged user cannot reach " + dir + ": " + std::strerror(errno));
      }
    }
    try {
      // The step's return text follows kRan with exit code 0. A thrown exception's message follows
      // kThrew with exit code 1.
      report(out, kRan, step());
    } catch (const std::exception& e) {
      report(out, kThrew, e.what(), 1);
    } catch (...) {
      report(out, kThrew, "an exception that is not a std::exception", 1);
    }
  }

  ::close(fds[1]);
  const std::string got = readAll(fds[0]);
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    throw std::runtime_error("the unprivileged step was ended by signal " + std::to_string(WTERMSIG(status)));
  }
  // An empty report means the child ended, for example through exit inside the step, before
  // writing one.
  if (got.empty()) {
    throw std::runtime_error("the unprivileged step ended with status " + std::to_string(WEXITSTATUS(status)) +
                             " and no report");
  }
  const std::string text = got.substr(1);
  switch (got[0]) {
    case kRan:
      return text;
    case kUnavailable:
      return std::unexpected(text);
    default:
      // kThrew and any unknown first byte both end up here.
      throw std::runtime_error("the unprivileged step threw: " + text);
  }
}

}  // namespace ostrel::testing
