// A loopback server that answers each request with whatever bytes a test
// gives: text that is not HTTP at all, or an answer whose body stops
// arriving. Every connection carries one request (its header block and the
// body its Content-Length announces); the next scripted reply is written,
// and then the connection is closed, or held open until Release() when the
// reply asks for that.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::testing {

class RawServer {
 public:
  struct Reply {
    std::string bytes;
    bool hold = false;  // keep the connection open after the bytes, until released
  };
  // An answer of that status and body, closing the connection after it.
  static Reply HTTP(int status, const std::string& body);
  // The status line, the headers of a JSON answer of declaredLength bytes,
  // and the first part of its body; then nothing more.
  static Reply StallInBody(const std::string& partial, std::size_t declaredLength);

  RawServer();
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  // "http://127.0.0.1:PORT".
  std::string URL() const;
  int Port() const { return port_; }

  // Replies in order, one per request; after them the default one.
  void Push(Reply r);
  void SetDefault(Reply r);
  // Runs each time a held reply starts holding (its bytes are sent by then).
  void OnHold(std::function<void()> f);
  // Ends every held connection; later held replies are not held.
  void Release();

  // The request line ("POST /v1-beta/boundaryConfiguration:export HTTP/1.1") of every request, in order.
  std::vector<std::string> Requests() const;

 private:
  void acceptLoop();
  void serve(int fd);

  int listenFd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::condition_variable released_;
  bool releasedFlag_ = false;
  bool stopping_ = false;
  std::deque<Reply> queued_;
  Reply default_;
  std::function<void()> onHold_;
  std::vector<std::thread> workers_;
  std::vector<int> open_;
  std::vector<std::string> requests_;
};

}  // namespace ostrel::testing
