// A local HTTP CONNECT proxy for tests: it accepts tunnel requests on an
// ephemeral loopback port and joins every tunnel to one fixed loopback port,
// whatever host the client asked for, so that a test can reach "the sign-in
// host" through HTTPS_PROXY without any name resolution and without ever
// dialling out.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::testing {

class ConnectRelay {
 public:
  explicit ConnectRelay(int targetPort);
  ~ConnectRelay();
  ConnectRelay(const ConnectRelay&) = delete;
  ConnectRelay& operator=(const ConnectRelay&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:PORT", the value for HTTPS_PROXY.
  std::string URL() const;
  // The "host:port" of every CONNECT request, in order of arrival.
  std::vector<std::string> Targets() const;
  // The header block (without the request line) of every CONNECT request.
  std::vector<std::string> RequestHeaders() const;

 private:
  void acceptLoop();
  void serve(int client);

  int targetPort_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> open_;
  std::vector<std::string> targets_;
  std::vector<std::string> headers_;
};

}  // namespace ostrel::testing
