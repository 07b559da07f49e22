/*
 * Serves scripted replies on loopback. The constructor binds a listener and starts an accept
 * thread, which starts one worker thread per connection. Each worker reads one request, records
 * its request line, and sends the next queued reply or else the default. It may then hold until
 * released, and finally half-closes and drains. One mutex guards the queue, the recorded lines,
 * the open-socket list and the hold and stop flags. The destructor sets both flags, shuts every
 * socket down so blocked threads wake, and joins them all.
 */
#include "testing/raw_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "internal/platform/text/text.h"
#include "testing/sockets.h"

namespace ostrel::testing {

namespace {

// Bounded, so that a test that forgets to release cannot hang the run.
constexpr auto kMaxHold = std::chrono::seconds(60);

// The request's header block and as much of its body as it announces.
std::string readRequest(int fd) {
  std::string in;
  char buf[16384];
  std::size_t want = std::string::npos;
  // Before the blank line is seen, want is npos and reading goes on. Reading also stops after 10
  // seconds of silence, on end of stream or on a receive error, returning what has arrived.
  while (want == std::string::npos || in.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
    auto end = in.find("\r\n\r\n");
    if (want != std::string::npos || end == std::string::npos) continue;
    std::string head = platform::text::ToLowerASCII(in.substr(0, end));
    std::size_t length = 0;
    if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
      // The 17 skipped characters are the matched "\r\ncontent-length:", and strtoul skips the
      // space after it. With the blank line at index 100 and "Content-Length: 42", want is 100 + 4
      // + 42 = 146.
      length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
    }
    want = end + 4 + length;
  }
  return in;
}

}  // namespace

RawServer::Reply RawServer::HTTP(int status, const std::string& body) {
  return {"HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
          false};
}

RawServer::Reply RawServer::StallInBody(const std::string& partial, std::size_t declaredLength) {
  return {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(declaredLength) +
              "\r\n\r\n" + partial,
          true};
}

RawServer::RawServer() {
  listenFd_ = ListenLoopback(port_);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

RawServer::~RawServer() {
  std::vector<std::thread> workers;
  {
    std::lock_guard l(mu_);
    stopping_ = true;
    releasedFlag_ = true;
    // Shutting the open sockets down wakes workers blocked in poll or recv. Setting releasedFlag_
    // ends any hold at once.
    for (int fd : open_) shutdown(fd, SHUT_RDWR);
  }
  released_.notify_all();
  // Shutting the listener down makes the blocked accept4 return, and the acceptor then sees
  // stopping_ and exits. Only after that join can workers_ no longer grow, so the swap below is
  // complete.
  shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  close(listenFd_);
  {
    std::lock_guard l(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

std::string RawServer::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void RawServer::Push(Reply r) {
  std::lock_guard l(mu_);
  queued_.push_back(std::move(r));
}

void RawServer::SetDefault(Reply r) {
  std::lock_guard l(mu_);
  default_ = std::move(r);
}

void RawServer::OnHold(std::function<void()> f) {
  std::lock_guard l(mu_);
  onHold_ = std::move(f);
}

void RawServer::Release() {
  {
    std::lock_guard l(mu_);
    releasedFlag_ = true;
  }
  released_.notify_all();
}

std::vector<std::string> RawServer::Requests() const {
  std::lock_guard l(mu_);
  return requests_;
}

void RawServer::acceptLoop() {
  for (;;) {
    int c = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard l(mu_);
    // The flag is checked under the lock after accept returns, so a connection accepted during
    // shutdown is closed instead of getting a worker.
    if (stopping_) {
      if (c >= 0) close(c);
      return;
    }
    if (c < 0) continue;
    open_.push_back(c);
    workers_.emplace_back([this, c] { serve(c); });
  }
}

void RawServer::serve(int fd) {
  std::string request = readRequest(fd);
  Reply reply;
  std::function<void()> onHold;
  {
    std::lock_guard l(mu_);
    requests_.push_back(request.substr(0, request.find("\r\n")));
    if (!queued_.empty()) {
      reply = std::move(queued_.front());
      queued_.pop_front();
    } else {
      reply = default_;
    }
    // The callback is copied under the lock but run outside it, so it may call Push or Release
    // without deadlocking on mu_.
    onHold = onHold_;
  }
  if (SendAll(fd, reply.bytes.data(), reply.bytes.size()) && reply.hold) {
    if (onHold) onHold();
    std::unique_lock l(mu_);
    // releasedFlag_ stays set after Release, so later held replies return here at once. The wait
    // is capped at kMaxHold.
    released_.wait_for(l, kMaxHold, [&] { return releasedFlag_; });
  }
  // Half-close, then wait for the client to hang up, so that nothing it has
  // not read yet is lost to a reset.
  shutdown(fd, SHUT_WR);
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0 || recv(fd, buf, sizeof buf, 0) <= 0) break;
  }
  std::lock_guard l(mu_);
  // The descriptor is taken out of open_ before it is closed, so the destructor never shuts down a
  // number the system has reused.
  open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
  close(fd);
}

}  // namespace ostrel::testing
