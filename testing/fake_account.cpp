/*
 * Runs a scriptable loopback fake of the account service for the end-to-end tests. Each request is
 * recorded, then checked against a fixed route table and the client's header and body rules. A
 * request with problems is refused with a 400 envelope naming the first one. Otherwise Script
 * yields the route's next queued answer or its default. AnswerPlayer then plays it as a reply, a
 * dropped connection, a truncated body or a hold that lasts until Release(). Every problem, and
 * every request left without an answer, is kept for Violations(). The gzip helpers, ClosedPort and
 * WaitUntilServing serve the tests and the other fakes.
 */
#include "internal/platform/text/text.h"
#include "testing/fake_account.h"

#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "internal/platform/json/json.h"

namespace ostrel::testing {

namespace json = platform::json;

namespace {

// Closes the server side of the request's connection without answering: the
// only way to drop a connection from inside an httplib handler.
void dropConnection(const httplib::Request& req) {
  // The handler is not given its socket. So this scans the process's descriptors for the one whose
  // local and peer ports match the request, and does nothing when /proc cannot be opened.
  DIR* d = opendir("/proc/self/fd");
  if (!d) return;
  while (dirent* e = readdir(d)) {
    // "." and ".." give 0 from atoi and are skipped, along with the standard streams, by the fd <=
    // 2 test.
    int fd = std::atoi(e->d_name);
    if (fd <= 2) continue;
    sockaddr_in local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (local.sin_family != AF_INET) continue;
    if (ntohs(local.sin_port) == req.local_port && ntohs(peer.sin_port) == req.remote_port) {
      // shutdown ends both directions but leaves the descriptor to httplib; the client sees the
      // connection end with no answer.
      shutdown(fd, SHUT_RDWR);
    }
  }
  closedir(d);
}

// Used for the fake's own refusals: the error shape with empty details, without the timestamp and
// correlationId that Answer::Error adds.
std::string envelope(const std::string& code, const std::string& message) {
  json::Writer w;
  w.BeginObject().Key("error").BeginObject().Key("code").String(code).Key("message").String(message);
  w.Key("details").BeginArray().EndArray().EndObject().EndObject();
  return *w.Finish();
}

struct route {
  const char* name;
  const char* method;
  const char* path;
  bool prefix;  // the path is followed by one escaped segment
  bool gzip;
  std::vector<std::string> members;  // the body's members, in order (empty: not checked)
  const char* query;                 // the one query parameter allowed, or nullptr
};

const std::vector<route>& routes() {
  // apply, validate and verify share the full change body, and check compares its members in
  // exactly this order.
  static const std::vector<std::string> change = {"hashVersion", "baseVersion", "manifest", "boundaries",
                                                  "taints",      "variables",   "removed"};
  // An empty members list leaves the member set unchecked, but every POST must still carry
  // hashVersion 1.
  static const std::vector<route> r = {
      {"export", "POST", "/boundaryConfiguration:export", false, false, {"hashVersion"}, nullptr},
      {"diff", "POST", "/boundaryConfiguration:diff", false, true, {"hashVersion", "manifest"}, nullptr},
      {"apply", "POST", "/boundaryConfiguration:apply", false, true, change, nullptr},
      {"validate", "POST", "/boundaryConfiguration:validate", false, true, change, nullptr},
      {"verify", "POST", "/boundaryConfiguration:verify", false, true, change, nullptr},
      {"testBoundaries", "POST", "/boundaryConfiguration:testBoundaries", false, true, {}, nullptr},
      {"verification", "GET", "/boundaryConfiguration/verifications/", true, false, {}, "pageToken"},
      {"schema", "GET", "/boundaries/schema", false, false, {}, "format"},
      {"skill", "GET", "/boundaryConfiguration/skill", false, false, {}, nullptr},
  };
  return r;
}

const route* findRoute(const std::string& path) {
  for (const auto& r : routes()) {
    // The first match in table order wins. A prefix route needs at least one character after its
    // path, so the bare verifications path is no route.
    if (r.prefix ? path.rfind(r.path, 0) == 0 && path.size() > std::strlen(r.path) : path == r.path) return &r;
  }
  return nullptr;
}

}  // namespace

ClosedPort::ClosedPort() {
  // The socket is bound to loopback port 0 but never listens, so the system picks a port that
  // stays reserved and refuses connections.
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    throw std::runtime_error("ClosedPort: cannot bind a loopback port");
  }
  socklen_t len = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

ClosedPort::~ClosedPort() { close(fd_); }

// Polls every millisecond for up to 5000 tries and returns without error if the server never
// reports running.
void WaitUntilServing(httplib::Server& server) {
  // stop() is ignored by a server that is not running yet, so a fake torn down
  // at once would otherwise never stop.
  for (int i = 0; i < 5000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// ---- answers ----

Answer Answer::JSON(std::string body, int status) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

// detailsJSON is inserted raw. When the writer rejects it, Finish yields nothing and this throws
// rather than return a malformed body.
Answer Answer::Error(int status, std::string code, std::string message, std::string detailsJSON) {
  json::Writer w;
  w.BeginObject().Key("error").BeginObject();
  w.Key("code").String(code).Key("message").String(message).Key("details").RawValue(detailsJSON);
  w.Key("timestamp").String("2026-01-01T00:00:00Z").Key("correlationId").String("corr-1");
  w.EndObject().EndObject();
  auto body = w.Finish();
  if (!body) throw std::runtime_error("Answer::Error: invalid details JSON");
  return JSON(*body, status);
}

Answer Answer::Raw(int status, std::string body, std::string contentType) {
  Answer a = JSON(std::move(body), status);
  a.contentType = std::move(contentType);
  return a;
}

Answer Answer::Drop() {
  Answer a;
  a.kind = Kind::Drop;
  return a;
}

// Content-Length will announce declaredLength, but Play writes only partial, so the client
// receives fewer bytes than announced.
Answer Answer::Truncate(std::string partial, std::size_t declaredLength) {
  Answer a = JSON(std::move(partial));
  a.kind = Kind::Truncate;
  a.declaredLength = declaredLength;
  return a;
}

Answer Answer::Hang() {
  // The 503 FAKE_RELEASED body is what the client receives once the hold ends.
  Answer a = Error(503, "FAKE_RELEASED", "released");
  a.kind = Kind::Hang;
  return a;
}

Answer Answer::HangInBody(std::string partial, std::size_t declaredLength) {
  // Like Truncate, except that after the partial bytes the response blocks in the hold until
  // Release() or ten seconds pass.
  Answer a = Truncate(std::move(partial), declaredLength);
  a.kind = Kind::HangInBody;
  return a;
}

// Headers are appended, so a repeated name is sent twice; returning itself lets calls chain.
Answer& Answer::With(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Answer& Answer::Encoded(Encoding e) {
  encoding = e;
  return *this;
}

std::string GzipForTest(std::string_view data) {
  z_stream zs{};
  // 15 + 16 selects the gzip wrapper instead of zlib's.
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out;
  char buf[1 << 16];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int rc;
  // Each pass empties the 64 KiB buffer into out, until deflate stops returning Z_OK at the end of
  // the stream.
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = deflate(&zs, Z_FINISH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  deflateEnd(&zs);
  return out;
}

std::string GunzipForTest(std::string_view data) {
  z_stream zs{};
  inflateInit2(&zs, 15 + 16);
  std::string out;
  char buf[1 << 16];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  // Input cut short, or not gzip at all, ends without Z_STREAM_END and throws.
  if (rc != Z_STREAM_END) throw std::runtime_error("GunzipForTest: not a complete gzip stream");
  return out;
}

// Names compare case-insensitively in ASCII and the first match wins; an absent header gives an
// empty string, which HasHeader tells apart.
std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (platform::text::EqualFoldASCII(k, name)) return v;
  }
  return {};
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (platform::text::EqualFoldASCII(h.first, name)) return true;
  }
  return false;
}

// ---- script ----

void Script::Push(const std::string& route, Answer a) {
  std::lock_guard l(mu_);
  queued_[route].push_back(std::move(a));
}

void Script::SetDefault(const std::string& route, Answer a) {
  std::lock_guard l(mu_);
  defaults_[route] = std::move(a);
}

// Queued answers are used once each, in push order, before the default. The default is copied and
// answers every later request. False means neither exists.
bool Script::Next(const std::string& route, Answer& out) {
  std::lock_guard l(mu_);
  auto& q = queued_[route];
  if (!q.empty()) {
    out = std::move(q.front());
    q.pop_front();
    return true;
  }
  auto it = defaults_.find(route);
  if (it == defaults_.end()) return false;
  out = it->second;
  return true;
}

void Script::Clear() {
  std::lock_guard l(mu_);
  queued_.clear();
  defaults_.clear();
}

// ---- player ----

struct AnswerPlayer::State {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::function<void()> onHold;

  // The onHold callback runs outside the lock, so it may call Release() or OnHold without
  // deadlocking.
  void hold() {
    std::function<void()> f;
    {
      std::lock_guard l(mu);
      f = onHold;
    }
    if (f) f();
    // released is never reset, so after one Release() every later hold returns at once.
    std::unique_lock l(mu);
    // Bounded, so that a test that forgets to release cannot hang the run.
    cv.wait_for(l, std::chrono::seconds(10), [&] { return released; });
  }
};

AnswerPlayer::AnswerPlayer() : s_(std::make_shared<State>()) {}

AnswerPlayer::~AnswerPlayer() { Release(); }

void AnswerPlayer::OnHold(std::function<void()> f) {
  std::lock_guard l(s_->mu);
  s_->onHold = std::move(f);
}

void AnswerPlayer::Release() {
  {
    std::lock_guard l(s_->mu);
    s_->released = true;
  }
  s_->cv.notify_all();
}

void AnswerPlayer::hold() { s_->hold(); }

void AnswerPlayer::Play(const httplib::Request& req, httplib::Response& res, const Answer& a) {
  using K = Answer::Kind;
  // A non-Auto encoding needs httplib's own compression off, so an exact JSON type gains a charset
  // parameter.
  std::string type = a.contentType;
  // httplib compresses only exact "application/json"; a parameter keeps a body as it is.
  if (a.encoding != Answer::Encoding::Auto && type == "application/json") type = "application/json; charset=utf-8";
  for (const auto& [k, v] : a.headers) res.set_header(k, v);
  res.status = a.status;
  switch (a.kind) {
    case K::Drop:
      dropConnection(req);
      res.status = 500;
      return;
    case K::Hang:
      // The hold ends on Release() or after ten seconds; either way the status and body are then
      // sent.
      hold();
      res.set_content(a.body, type);
      return;
    case K::Truncate:
    case K::HangInBody: {
      // The provider holds its own reference to the shared state, so it can still wait and be
      // released after Play returns.
      auto state = s_;
      std::string partial = a.body;
      bool hang = a.kind == K::HangInBody;
      // The partial body is written once at offset 0, and returning false ends the response before
      // declaredLength; an empty partial sends headers only.
      res.set_content_provider(a.declaredLength, type,
                               [state, partial, hang](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset == 0 && !partial.empty()) sink.write(partial.data(), partial.size());
                                 if (hang) state->hold();
                                 return false;
                               });
      return;
    }
    case K::Reply:
      break;
  }
  // Gzip compresses here, so the bytes are exactly GzipForTest's output. With Auto, the exact JSON
  // type leaves compression to httplib.
  if (a.encoding == Answer::Encoding::Gzip) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(GzipForTest(a.body), type);
  } else {
    res.set_content(a.body, type);
  }
}

// ---- the fake ----

FakeAccount::FakeAccount(std::string prefix) : prefix_(std::move(prefix)), server_(std::make_unique<httplib::Server>()) {
  auto h = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  // All five methods reach handle, so a request with a wrong method is recorded and refused as a
  // violation.
  server_->Get(".*", h);
  server_->Post(".*", h);
  server_->Put(".*", h);
  server_->Delete(".*", h);
  server_->Patch(".*", h);
  server_->set_keep_alive_timeout(1);
  server_->set_tcp_nodelay(true);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("FakeAccount: cannot bind a loopback port");
  thread_ = std::make_unique<std::thread>([this] { server_->listen_after_bind(); });
  // Without this wait, a fake destroyed at once would call stop() too early and never stop.
  WaitUntilServing(*server_);
}

FakeAccount::~FakeAccount() {
  // Releasing first lets held handlers return, so stop() and join() can finish.
  player_.Release();
  server_->stop();
  thread_->join();
}

std::string FakeAccount::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + prefix_; }

void FakeAccount::AcceptTokens(std::vector<std::string> tokens) {
  std::lock_guard l(mu_);
  tokens_ = std::move(tokens);
}

void FakeAccount::ExpectUserAgent(std::string ua) {
  std::lock_guard l(mu_);
  userAgent_ = std::move(ua);
}

void FakeAccount::Push(const std::string& route, Answer a) { script_.Push(route, std::move(a)); }
void FakeAccount::SetDefault(const std::string& route, Answer a) { script_.SetDefault(route, std::move(a)); }
void FakeAccount::OnHold(std::function<void()> f) { player_.OnHold(std::move(f)); }
void FakeAccount::Release() { player_.Release(); }

std::vector<RecordedRequest> FakeAccount::Requests() const {
  std::lock_guard l(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeAccount::Requests(const std::string& route) const {
  std::lock_guard l(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.route == route) out.push_back(r);
  }
  return out;
}

std::vector<std::string> FakeAccount::Violations() const {
  std::lock_guard l(mu_);
  return violations_;
}

std::vector<std::string> FakeAccount::check(const RecordedRequest& r) const {
  std::vector<std::string> v;
  // Each violation names the method and full target, so a failing test shows which request broke
  // which rule.
  auto fail = [&](std::string what) { v.push_back(r.method + " " + r.target + ": " + what); };
  const route* rt = findRoute(r.path);
  if (!rt) {
    fail("no such route");
    return v;
  }
  if (r.method != rt->method) fail("method must be " + std::string(rt->method));
  // The id after a prefix route must contain no further "/": /verifications/run-1 passes,
  // /verifications/run-1/x fails.
  if (rt->prefix && r.path.find('/', std::strlen(rt->path)) != std::string::npos) fail("id is not one path segment");
  // A query is allowed only on a route that names one. It must begin with that name and "=" and
  // hold no second parameter, so pageToken=abc&x=1 fails.
  if (!r.query.empty()) {
    std::string allowed = rt->query ? std::string(rt->query) + "=" : std::string();
    if (allowed.empty() || r.query.rfind(allowed, 0) != 0 || r.query.find('&') != std::string::npos) {
      fail("unexpected query " + r.query);
    }
  }

  // The accepted tokens and User-Agent are copied under the lock, because the test may change them
  // while requests arrive.
  std::vector<std::string> tokens;
  std::string ua;
  {
    std::lock_guard l(mu_);
    tokens = tokens_;
    ua = userAgent_;
  }
  std::string auth = r.Header("Authorization");
  bool tokenOK = false;
  // With no accepted tokens, every request fails this rule.
  for (const auto& t : tokens) tokenOK = tokenOK || auth == "Bearer " + t;
  if (!tokenOK) fail("Authorization is not a bearer token the fake issued");
  if (r.Header("Accept") != "application/json") fail("Accept must be application/json, got " + r.Header("Accept"));
  // Exactly gzip: "gzip, deflate" or a q-value also fails.
  if (r.Header("Accept-Encoding") != "gzip") fail("Accept-Encoding must be exactly gzip, got " + r.Header("Accept-Encoding"));
  // An empty expectation leaves User-Agent unchecked.
  if (!ua.empty() && r.Header("User-Agent") != ua) fail("User-Agent must be " + ua + ", got " + r.Header("User-Agent"));
  if (r.HasHeader("Idempotency-Key") && std::string(rt->name) != "verify") fail("Idempotency-Key on a route other than verify");
  if (r.HasHeader("Transfer-Encoding")) fail("the body must be sent with its length known");

  if (std::string(rt->method) == "GET") {
    // A GET must carry neither a body nor body headers; the remaining checks concern bodies only.
    if (!r.body.empty() || r.HasHeader("Content-Type") || r.HasHeader("Content-Encoding")) fail("a GET carries no body");
    return v;
  }
  if (r.Header("Content-Type") != "application/json") fail("Content-Type must be application/json");
  if (!r.HasHeader("Content-Length")) fail("Content-Length missing");
  if (rt->gzip && r.Header("Content-Encoding") != "gzip") fail("body must be gzip-compressed");
  if (!rt->gzip && r.HasHeader("Content-Encoding")) fail("body must not be compressed");
  auto body = json::Parse(r.body);
  if (!body || !body->IsObject()) {
    fail("body is not a JSON object");
    return v;
  }
  const json::Value* hv = body->Find("hashVersion");
  // The number's text is compared, so 1.0 or 1e0 fails, and so does the string "1".
  if (!hv || hv->kind != json::Value::Kind::Number || hv->text != "1") fail("hashVersion must be 1");
  if (!rt->members.empty()) {
    std::vector<std::string> keys;
    for (const auto& m : body->members) keys.push_back(m.key);
    // Order matters: {manifest, hashVersion} fails for diff even though both members are present.
    if (keys != rt->members) fail("body members are not exactly the expected ones in order");
    for (const auto& m : body->members) {
      // Every member other than hashVersion and baseVersion must be an array, possibly empty.
      if (m.key != "hashVersion" && m.key != "baseVersion" && !m.value.IsArray()) fail(m.key + " must be an array");
    }
  }
  return v;
}

void FakeAccount::handle(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest r;
  r.method = req.method;
  r.target = req.target;
  // The path is cut from the raw target, so an escaped id stays as sent; %2F inside it passes the
  // one-segment check.
  std::string rawPath = req.target.substr(0, req.target.find('?'));
  if (auto q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
  for (const auto& [k, v] : req.headers) {
    // httplib adds these of its own accord.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    r.headers.emplace_back(k, v);
  }
  r.body = req.body;
  r.remotePort = req.remote_port;
  std::vector<std::string> problems;
  // A request outside the prefix has no route and reports only the prefix problem.
  if (rawPath.rfind(prefix_, 0) == 0) {
    r.path = rawPath.substr(prefix_.size());
    if (const route* rt = findRoute(r.path)) r.route = rt->name;
    problems = check(r);
  } else {
    problems.push_back(r.method + " " + r.target + ": outside the API prefix " + prefix_);
  }
  {
    // Every request, refused or not, is recorded before it is answered.
    std::lock_guard l(mu_);
    requests_.push_back(r);
    violations_.insert(violations_.end(), problems.begin(), problems.end());
  }
  // Only the first problem goes into the answer; Violations() keeps all of them.
  if (!problems.empty()) {
    res.status = 400;
    res.set_content(envelope("FAKE_CHECK_FAILED", problems.front()), "application/json");
    return;
  }
  Answer a;
  // A route with no queued answer and no default is itself a violation, so a test that forgot to
  // script a route fails.
  if (!script_.Next(r.route, a)) {
    std::string what = "no answer scripted for route " + r.route;
    {
      std::lock_guard l(mu_);
      violations_.push_back(what);
    }
    res.status = 400;
    res.set_content(envelope("FAKE_NO_ANSWER", what), "application/json");
    return;
  }
  player_.Play(req, res, a);
}

}  // namespace ostrel::testing
