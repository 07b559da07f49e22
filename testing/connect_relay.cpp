/*
 * A loopback HTTP CONNECT relay for tests. The constructor opens a listening socket and starts an
 * accept thread. Each accepted client gets its own worker thread, which reads the request head,
 * records the target and headers, and then joins the client to a fresh connection on the fixed
 * target port. Open descriptors and workers are shared under mu_, so that the destructor can shut
 * down every live tunnel and join its thread.
 */
#include "testing/connect_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "testing/sockets.h"

namespace ostrel::testing {

namespace {

// Small TLS records are relayed at once rather than held back for coalescing.
void noDelay(int fd) {
  // The result is ignored; a socket without the option still relays, only with possible delays.
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int dialLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  noDelay(fd);
  return fd;
}

// Copies bytes both ways until either side closes.
void pipeBoth(int a, int b) {
  char buf[16384];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    // The 200 ms timeout wakes the loop even when idle; a poll error ends the tunnel.
    if (poll(fds, 2, 200) < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
      // A zero-byte read (orderly close) or an error on either side ends both directions, since
      // the caller then closes both descriptors.
      if (n <= 0) return;
      if (!SendAll(fds[1 - i].fd, buf, static_cast<size_t>(n))) return;
    }
  }
}

}  // namespace

ConnectRelay::ConnectRelay(int targetPort) : targetPort_(targetPort) {
  listenFd_ = ListenLoopback(port_);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// The order matters: shutdown unblocks accept4 so the acceptor can be joined before its descriptor
// is closed. Shutting down every open descriptor makes the workers' recv calls return. The workers
// are joined outside the lock because serve takes mu_ as it finishes.
ConnectRelay::~ConnectRelay() {
  stopping_ = true;
  shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  close(listenFd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard l(mu_);
    for (int fd : open_) shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

std::string ConnectRelay::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ConnectRelay::Targets() const {
  std::lock_guard l(mu_);
  return targets_;
}

std::vector<std::string> ConnectRelay::RequestHeaders() const {
  std::lock_guard l(mu_);
  return headers_;
}

void ConnectRelay::acceptLoop() {
  while (!stopping_) {
    int c = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept during shutdown ends the loop; any other failure is retried.
    if (c < 0) {
      if (stopping_) return;
      continue;
    }
    noDelay(c);
    std::lock_guard l(mu_);
    open_.push_back(c);
    workers_.emplace_back([this, c] { serve(c); });
  }
}

void ConnectRelay::serve(int client) {
  std::string head;
  char buf[4096];
  // The head is read until the blank line, or until 16384 bytes have arrived without one; a close
  // before then leaves it incomplete, which gets a 502.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
    ssize_t n = recv(client, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  auto end = head.find("\r\n\r\n");
  auto lineEnd = head.find("\r\n");
  std::string line = head.substr(0, lineEnd);
  int upstream = -1;
  if (end != std::string::npos && line.rfind("CONNECT ", 0) == 0) {
    // For "CONNECT host:443 HTTP/1.1", the target runs from offset 8 to the next space, giving
    // "host:443".
    std::string target = line.substr(8, line.find(' ', 8) - 8);
    {
      std::lock_guard l(mu_);
      targets_.push_back(target);
      // This is the text between the request line's CRLF and the blank line, so the request line
      // itself is not part of it.
      headers_.push_back(head.substr(lineEnd + 2, end - lineEnd - 2));
    }
    // Whatever host was named, the tunnel ends at the fake on loopback.
    upstream = dialLoopback(targetPort_);
  }
  if (upstream < 0) {
    static const char bad[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    SendAll(client, bad, sizeof bad - 1);
  } else {
    static const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    // The head read may have pulled bytes past the blank line, such as the start of the TLS
    // handshake. These are forwarded upstream after the 200 so that none are lost.
    std::string rest = head.substr(end + 4);  // bytes the client sent ahead of our answer
    if (SendAll(client, ok, sizeof ok - 1) && (rest.empty() || SendAll(upstream, rest.data(), rest.size()))) {
      {
        std::lock_guard l(mu_);
        // Registered so that the destructor can shut this tunnel down.
        open_.push_back(upstream);
      }
      pipeBoth(client, upstream);
    }
  }
  std::lock_guard l(mu_);
  // Both ends are dropped from open_ before closing, so the destructor never shuts down a
  // descriptor number that has already been released.
  for (int fd : {client, upstream}) {
    if (fd < 0) continue;
    open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
    close(fd);
  }
}

}  // namespace ostrel::testing
