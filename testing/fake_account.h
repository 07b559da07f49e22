// A loopback fake of the account service API for tests. It checks every
// request as the service expects it (method, path, headers, gzip body,
// bearer token), records it, and plays a script of answers per route. A
// request that breaks a rule is recorded in Violations() and answered 400
// with the code "FAKE_CHECK_FAILED", so that it cannot pass unnoticed.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace ostrel::testing {

// One scripted answer.
struct Answer {
  enum class Kind {
    Reply,       // status, headers and body
    Drop,        // the connection is closed before any answer
    Truncate,    // headers promising more than is sent, then the connection is closed
    Hang,        // no answer until Release() or the fake stops
    HangInBody,  // headers and the first part of the body, then nothing until released
  };
  enum class Encoding {
    Auto,      // compressed by the server when the client accepts gzip
    Identity,  // never compressed
    Gzip,      // compressed here, sent with Content-Encoding: gzip
  };
  Kind kind = Kind::Reply;
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  Encoding encoding = Encoding::Auto;
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t declaredLength = 0;  // Truncate: the Content-Length announced

  static Answer JSON(std::string body, int status = 200);
  // An error envelope; detailsJSON is the raw JSON array of details.
  static Answer Error(int status, std::string code, std::string message, std::string detailsJSON = "[]");
  static Answer Raw(int status, std::string body, std::string contentType);
  static Answer Drop();
  static Answer Truncate(std::string partial, std::size_t declaredLength);
  static Answer Hang();
  static Answer HangInBody(std::string partial, std::size_t declaredLength);
  Answer& With(std::string name, std::string value);
  Answer& Encoded(Encoding e);
};

// A loopback port where nothing listens: the socket stays bound (so no
// connection can be given it as a source port) but never accepts, so a
// connection attempt is refused.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Returns once a server started with listen_after_bind serves requests.
void WaitUntilServing(httplib::Server& server);

// gzip of data (one member), for tests that hand-craft compressed bodies.
std::string GzipForTest(std::string_view data);
std::string GunzipForTest(std::string_view data);

// One request as the fake received it.
struct RecordedRequest {
  std::string route;   // "export", "diff", ..., "" when no route matched
  std::string method;
  std::string target;  // the raw request target, path and query as sent
  std::string path;    // the raw path below the API prefix
  std::string query;   // the raw query, without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // decompressed when it came gzip-encoded
  int remotePort = 0;

  std::string Header(std::string_view name) const;  // first value, empty when absent
  bool HasHeader(std::string_view name) const;
};

// Sits in front of any request handler and holds scripted answers; shared by
// the account and sign-in fakes.
class Script {
 public:
  void Push(const std::string& route, Answer a);
  void SetDefault(const std::string& route, Answer a);
  // The next answer for a route, or nothing when none is scripted.
  bool Next(const std::string& route, Answer& out);
  void Clear();

 private:
  std::mutex mu_;
  std::map<std::string, std::deque<Answer>> queued_;
  std::map<std::string, Answer> defaults_;
};

// Plays one answer into an httplib response; holds, drops and truncates as
// the answer says. onHold runs when a held answer starts waiting.
class AnswerPlayer {
 public:
  AnswerPlayer();
  ~AnswerPlayer();
  void Play(const httplib::Request& req, httplib::Response& res, const Answer& a);
  void OnHold(std::function<void()> f);
  // Lets every held answer end; later held answers end at once.
  void Release();

 private:
  void hold();
  struct State;
  std::shared_ptr<State> s_;
};

class FakeAccount {
 public:
  // Routes: "export", "diff", "apply", "validate", "testBoundaries", "verify"
  // (POST), "verification", "schema", "skill" (GET).
  explicit FakeAccount(std::string prefix = "/v1-beta");
  ~FakeAccount();
  FakeAccount(const FakeAccount&) = delete;
  FakeAccount& operator=(const FakeAccount&) = delete;

  // "http://127.0.0.1:PORT/v1-beta".
  std::string BaseURL() const;
  int Port() const { return port_; }

  // The bearer tokens accepted (default: "test-token").
  void AcceptTokens(std::vector<std::string> tokens);
  // The User-Agent every request must carry; none is checked when empty.
  void ExpectUserAgent(std::string ua);

  // Answers are played in order per route; the default answers once the queue is empty.
  void Push(const std::string& route, Answer a);
  void SetDefault(const std::string& route, Answer a);
  void OnHold(std::function<void()> f);
  void Release();

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(const std::string& route) const;
  std::vector<std::string> Violations() const;

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  std::vector<std::string> check(const RecordedRequest& r) const;

  std::string prefix_;
  std::unique_ptr<httplib::Server> server_;
  std::unique_ptr<std::thread> thread_;
  int port_ = 0;
  Script script_;
  AnswerPlayer player_;
  mutable std::mutex mu_;
  std::vector<std::string> tokens_{"test-token"};
  std::string userAgent_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::string> violations_;
};

}  // namespace ostrel::testing
