#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <chrono>
#include <thread>

#include "internal/platform/context/context.h"
#include "internal/platform/http/http.h"
#include "testing/connect_relay.h"
#include "testing/fake_account.h"
#include "testing/fake_signin.h"
#include "testing/raw_server.h"
#include "testing/support.h"

namespace ostrel::platform::http {
namespace {

using ostrel::testing::Answer;
using ostrel::testing::AnswerPlayer;
using ostrel::testing::ScopedEnv;

// A plain loopback server whose routes each test defines.
struct Local {
  httplib::Server srv;
  std::thread th;
  int port = 0;
  AnswerPlayer player;
  Local() {
    srv.set_keep_alive_timeout(1);
    srv.set_tcp_nodelay(true);
  }
  void start() {
    port = srv.bind_to_any_port("127.0.0.1");
    th = std::thread([this] { srv.listen_after_bind(); });
    ostrel::testing::WaitUntilServing(srv);
  }
  ~Local() {
    player.Release();
    srv.stop();
    if (th.joinable()) th.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

// Proxy variables of the surrounding environment must not leak into these tests.
struct NoProxyEnv {
  ScopedEnv a{"HTTP_PROXY", std::nullopt}, b{"http_proxy", std::nullopt}, c{"HTTPS_PROXY", std::nullopt},
      d{"https_proxy", std::nullopt}, e{"NO_PROXY", std::nullopt}, f{"no_proxy", std::nullopt},
      g{"SSL_CERT_FILE", std::nullopt}, h{"SSL_CERT_DIR", std::nullopt};
};

Request get(const std::string& url) {
  Request r;
  r.Method = "GET";
  r.URL = url;
  return r;
}


class Transport : public ::testing::Test {
 protected:
  NoProxyEnv env;
  Local server;
  std::shared_ptr<http::Transport> t = NewTransport();
  context::Context ctx;
};

TEST_F(Transport, SendsOnlyTheHeadersAskedForAndTheBodyWithItsLength) {
  httplib::Headers seen;
  std::string body;
  server.srv.Post("/p", [&](const httplib::Request& req, httplib::Response& res) {
    seen = req.headers;
    body = req.body;
    res.set_content("{}", "application/json");
  });
  server.start();
  Request r;
  r.Method = "POST";
  r.URL = server.url("/p");
  r.Header.Add("X-Custom", "1");
  r.Body = std::string(5000, 'x');  // large enough that libcurl would otherwise send Expect
  auto resp = t->RoundTrip(ctx, r);
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->Status, 200);
  EXPECT_EQ(body, std::string(5000, 'x'));
  auto value = [&](const char* k) { return seen.count(k) ? seen.find(k)->second : std::string("<absent>"); };
  EXPECT_EQ(value("X-Custom"), "1");
  EXPECT_EQ(value("Content-Length"), "5000");
  EXPECT_EQ(value("Accept-Encoding"), "gzip");
  EXPECT_EQ(value("Accept"), "<absent>");
  EXPECT_EQ(value("Content-Type"), "<absent>");
  EXPECT_EQ(value("Expect"), "<absent>");
  EXPECT_EQ(value("User-Agent"), "<absent>");
}

TEST_F(Transport, DecodesGzipAnswersAndKeepsTheFinalHeaders) {
  std::string big(100000, 'z');
  server.srv.Get("/g", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Answer", "yes");
    res.set_content("{\"v\":\"" + big + "\"}", "application/json");  // compressed by the server
  });
  server.start();
  auto resp = t->RoundTrip(ctx, get(server.url("/g")));
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->Header.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(resp->Body, "{\"v\":\"" + big + "\"}");
  EXPECT_EQ(resp->Header.Get("x-answer"), "yes");
  EXPECT_FALSE(resp->Truncated);
  EXPECT_FALSE(resp->BodyErr);
}

TEST_F(Transport, ABodySinkReceivesTheBodyInsteadOfTheResponse) {
  std::string bomb = ostrel::testing::GzipForTest(std::string(16 << 20, '0'));
  server.srv.Get("/bomb", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(bomb, "application/octet-stream");
  });
  server.start();
  std::int64_t got = 0;
  Request r = get(server.url("/bomb"));
  r.MaxBodyBytes = 1 << 20;
  r.BodySink = [&](std::string_view piece) {
    got += static_cast<std::int64_t>(piece.size());
    return true;
  };
  auto resp = t->RoundTrip(ctx, r);
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_TRUE(resp->Body.empty());
  EXPECT_EQ(got, 1 << 20);  // the cap holds for streamed bodies too
  EXPECT_TRUE(resp->Truncated);

  r.BodySink = [](std::string_view) { return false; };
  auto stopped = t->RoundTrip(ctx, r);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(stopped->BodyErr);
}

TEST_F(Transport, ASinkForSuccessOnlyLeavesAnErrorAnswersBodyInTheResponse) {
  server.srv.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"hashVersion":1})", "application/json");
  });
  server.srv.Get("/gone", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content(R"({"error":{"code":"UNAVAILABLE"}})", "application/json");
  });
  server.start();
  struct Case {
    const char* path;
    int status;
    const char* sunk;
    const char* kept;
  } cases[] = {
      {"/ok", 200, R"({"hashVersion":1})", ""},
      {"/gone", 503, "", R"({"error":{"code":"UNAVAILABLE"}})"},
  };
  for (const Case& c : cases) {
    std::string sunk;
    Request r = get(server.url(c.path));
    r.SinkSuccessOnly = true;
    r.BodySink = [&](std::string_view piece) {
      sunk.append(piece);
      return true;
    };
    auto resp = t->RoundTrip(ctx, r);
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
    EXPECT_EQ(resp->Status, c.status) << c.path;
    EXPECT_EQ(sunk, c.sunk) << c.path;
    EXPECT_EQ(resp->Body, c.kept) << c.path;
  }
}

TEST_F(Transport, CapsTheDecodedBody) {
  // 16 MB of zeros inflate from a few kB: the cap must count inflated bytes.
  std::string bomb = ostrel::testing::GzipForTest(std::string(16 << 20, '0'));
  server.srv.Get("/bomb", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(bomb, "application/octet-stream");
  });
  server.srv.Get("/exact", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(1024, 'e'), "text/x-plain-uncompressed");
  });
  server.start();
  Request r = get(server.url("/bomb"));
  r.MaxBodyBytes = 1 << 20;
  auto resp = t->RoundTrip(ctx, r);
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_TRUE(resp->Truncated);
  EXPECT_EQ(resp->Body.size(), 1u << 20);
  EXPECT_FALSE(resp->BodyErr);

  Request exact = get(server.url("/exact"));
  exact.MaxBodyBytes = 1024;
  auto whole = t->RoundTrip(ctx, exact);
  ASSERT_TRUE(whole.has_value()) << whole.error().Text();
  EXPECT_FALSE(whole->Truncated);
  EXPECT_EQ(whole->Body.size(), 1024u);
}

TEST_F(Transport, RedirectsComeBackUnlessFollowingIsAsked) {
  server.srv.Get("/from", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Hop", "first");
    res.set_redirect("/to", 302);
  });
  server.srv.Get("/to", [](const httplib::Request&, httplib::Response& res) { res.set_content("final", "text/plain"); });
  server.start();
  auto refused = t->RoundTrip(ctx, get(server.url("/from")));
  ASSERT_TRUE(refused.has_value()) << refused.error().Text();
  EXPECT_EQ(refused->Status, 302);
  EXPECT_EQ(refused->Header.Get("Location"), "/to");

  Request follow = get(server.url("/from"));
  follow.Redirect = Redirects::Follow;
  auto followed = t->RoundTrip(ctx, follow);
  ASSERT_TRUE(followed.has_value()) << followed.error().Text();
  EXPECT_EQ(followed->Status, 200);
  EXPECT_EQ(followed->Body, "final");
  EXPECT_FALSE(followed->Header.Has("X-Hop"));  // only the final answer's fields
}

TEST_F(Transport, KeepsThePathExactlyAsWritten) {
  std::string target;
  server.srv.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    target = req.target;
    res.set_content("", "text/plain");
  });
  server.start();
  auto resp = t->RoundTrip(ctx, get(server.url("/a/../b/%2Fc/./d")));
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(target, "/a/../b/%2Fc/./d");
}

TEST_F(Transport, RefusedConnectionReadsLikeANetworkError) {
  ostrel::testing::ClosedPort closed;
  int port = closed.Port();
  auto resp = t->RoundTrip(ctx, get("http://127.0.0.1:" + std::to_string(port) + "/x"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Text(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
  const OpError* op = errors::As<OpError>(resp.error());
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->Op, "dial");
}

TEST_F(Transport, OnlyHttpAndHttps) {
  auto resp = t->RoundTrip(ctx, get("file:///etc/passwd"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Text(), "unsupported protocol scheme \"file\"");
}

// Bytes that carry no HTTP status line, or a broken one, are no answer:
// a failure on the connection that says what came back, not a scheme problem.
TEST_F(Transport, AnAnswerThatIsNotHTTPIsAFailedReadThatSaysSo) {
  static const char garbage[] = "\x00\xff\xfe garbage";
  const std::string cases[] = {
      "hello\r\n\r\n",
      std::string(garbage, sizeof garbage - 1),
      "SSH-2.0-OpenSSH_9.2\r\n",
      "HTTP/9.9 200 OK\r\n\r\n",
      "HTTP/1.1 2000 OK\r\n\r\n",
      "HTTP/1.1 200 OK\r\nno colon in this field\r\n\r\n",
  };
  for (const auto& bytes : cases) {
    ostrel::testing::RawServer raw;
    raw.SetDefault({bytes, false});
    auto resp = t->RoundTrip(ctx, get(raw.URL() + "/x"));
    ASSERT_FALSE(resp.has_value()) << bytes;
    std::string addr = "127.0.0.1:" + std::to_string(raw.Port());
    EXPECT_EQ(resp.error().Text(), "read tcp " + addr + ": the server's answer is not valid HTTP") << bytes;
    const OpError* op = errors::As<OpError>(resp.error());
    ASSERT_NE(op, nullptr) << bytes;
    EXPECT_EQ(op->Op, "read");
    EXPECT_EQ(op->Addr, addr);
  }
}

TEST_F(Transport, FailuresBeforeAndWhileReadingTheBodyAreTold) {
  server.srv.Get("/drop", [&](const httplib::Request& req, httplib::Response& res) {
    server.player.Play(req, res, Answer::Drop());
  });
  server.srv.Get("/cut", [&](const httplib::Request& req, httplib::Response& res) {
    server.player.Play(req, res, Answer::Truncate("{\"a\":", 100));
  });
  server.start();
  auto dropped = t->RoundTrip(ctx, get(server.url("/drop")));
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error().Text(),
            "read tcp 127.0.0.1:" + std::to_string(server.port) + ": server closed the connection without answering");

  auto cut = t->RoundTrip(ctx, get(server.url("/cut")));
  ASSERT_TRUE(cut.has_value()) << cut.error().Text();
  EXPECT_EQ(cut->Status, 200);
  EXPECT_EQ(cut->Body, "{\"a\":");
  ASSERT_TRUE(cut->BodyErr);
  EXPECT_EQ(cut->BodyErr.Text(), "unexpected EOF");
}

TEST_F(Transport, CancellationEndsARequestAtOnce) {
  server.srv.Get("/hang", [&](const httplib::Request& req, httplib::Response& res) {
    server.player.Play(req, res, Answer::Hang());
  });
  server.srv.Get("/hang-body", [&](const httplib::Request& req, httplib::Response& res) {
    server.player.Play(req, res, Answer::HangInBody("{\"partial\":", 1000));
  });
  server.start();

  context::Context c = ctx.WithCancel();
  server.player.OnHold([&] { c.Cancel(); });
  auto resp = t->RoundTrip(c, get(server.url("/hang")));
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(errors::Is(resp.error(), context::ErrCanceled));
  // The server's next hold may come after this test has ended and c is gone.
  server.player.OnHold({});

  // The server holds after the headers and the first bytes; the cancel comes
  // from the body callback once those bytes are in, so the headers have
  // arrived: the answer is returned and the cancellation is its body's failure.
  context::Context c2 = ctx.WithCancel();
  std::string arrived;
  Request req = get(server.url("/hang-body"));
  req.BodySink = [&](std::string_view piece) {
    arrived.append(piece);
    c2.Cancel();
    return true;
  };
  auto partial = t->RoundTrip(c2, req);
  ASSERT_TRUE(partial.has_value()) << partial.error().Text();
  EXPECT_EQ(partial->Status, 200);
  EXPECT_EQ(arrived, "{\"partial\":");
  EXPECT_TRUE(errors::Is(partial->BodyErr, context::ErrCanceled)) << partial->BodyErr.Text();
  EXPECT_EQ(partial->BodyErr.Text(), "context canceled");
}

TEST_F(Transport, TheContextDeadlineBoundsTheExchange) {
  server.srv.Get("/hang", [&](const httplib::Request& req, httplib::Response& res) {
    server.player.Play(req, res, Answer::Hang());
  });
  server.start();
  context::FakeClock clock;
  context::Context c = ctx.WithClock(clock).WithTimeout(std::chrono::seconds(90));
  server.player.OnHold([&] { clock.Advance(std::chrono::seconds(91)); });
  auto resp = t->RoundTrip(c, get(server.url("/hang")));
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(errors::Is(resp.error(), context::ErrDeadlineExceeded));
}

TEST_F(Transport, AFreshConnectionIsNeverReused) {
  std::vector<int> ports;
  std::mutex mu;
  server.srv.Get("/p", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard l(mu);
    ports.push_back(req.remote_port);
    res.set_content("ok", "text/plain");
  });
  server.start();
  Request reuse = get(server.url("/p"));
  Request fresh = reuse;
  fresh.Conn = Connection::Fresh;
  for (const Request* r : {&reuse, &reuse, &fresh, &reuse}) {
    auto resp = t->RoundTrip(ctx, *r);
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  }
  ASSERT_EQ(ports.size(), 4u);
  EXPECT_EQ(ports[0], ports[1]);  // kept alive
  EXPECT_NE(ports[2], ports[1]);  // a new connection for the fresh request
  EXPECT_NE(ports[3], ports[2]);  // and it was closed afterwards
}

TEST_F(Transport, LoopbackGoesDirectEvenWithAProxySet) {
  server.srv.Get("/p", [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  server.start();
  ostrel::testing::ClosedPort closed;
  int dead = closed.Port();
  ScopedEnv p("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(dead));
  ScopedEnv p2("http_proxy", "http://127.0.0.1:" + std::to_string(dead));
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auto resp = t->RoundTrip(ctx, get("http://" + host + ":" + std::to_string(server.port) + "/p"));
    ASSERT_TRUE(resp.has_value()) << host << ": " << resp.error().Text();
    EXPECT_EQ(resp->Body, "direct");
  }
}

TEST_F(Transport, OtherHostsGoThroughTheProxyNamedByTheEnvironment) {
  // The local server plays the proxy: a proxied plain-http request arrives in absolute form.
  std::string target;
  server.srv.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    target = req.target;
    res.set_content("via proxy", "text/plain");
  });
  server.start();
  ScopedEnv p("HTTP_PROXY", "127.0.0.1:" + std::to_string(server.port));
  auto resp = t->RoundTrip(ctx, get("http://api.example.invalid/v1/x"));
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->Body, "via proxy");
  EXPECT_EQ(target, "http://api.example.invalid/v1/x");
}

TEST_F(Transport, AProxyFailureNeverShowsItsUserInformation) {
  ostrel::testing::ClosedPort closed;
  int dead = closed.Port();
  ScopedEnv p("HTTPS_PROXY", "http://alice:hunter2@127.0.0.1:" + std::to_string(dead));
  auto resp = t->RoundTrip(ctx, get("https://api.example.invalid/x"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Text(),
            "proxyconnect tcp: dial tcp 127.0.0.1:" + std::to_string(dead) + ": connect: connection refused");
  EXPECT_EQ(resp.error().Text().find("hunter2"), std::string::npos);
  EXPECT_EQ(resp.error().Text().find("alice"), std::string::npos);
}

TEST_F(Transport, TrustsTheCertificatesThatSslCertFileNames) {
  ostrel::testing::FakeSignin signin;
  ostrel::testing::ConnectRelay relay(signin.Port());
  ScopedEnv p("HTTPS_PROXY", relay.URL());
  Request r;
  r.Method = "POST";
  r.URL = signin.TokenURL();
  r.Header.Add("Content-Type", "application/json");
  r.Body = R"({"audience":"a","client_id":"c","client_secret":"s","grant_type":"client_credentials","organization":"o"})";

  auto untrusted = t->RoundTrip(ctx, r);
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error().Text(), "tls: failed to verify certificate: x509: certificate signed by unknown authority");

  ScopedEnv trust("SSL_CERT_FILE", signin.CAFile());
  auto trusted = t->RoundTrip(ctx, r);
  ASSERT_TRUE(trusted.has_value()) << trusted.error().Text();
  EXPECT_EQ(trusted->Status, 200);
  EXPECT_TRUE(signin.Violations().empty()) << signin.Violations().front();
  // Every tunnel asked for the sign-in host; the relay took it to loopback.
  for (const auto& target : relay.Targets()) EXPECT_EQ(target, signin.Host() + ":443");
  EXPECT_EQ(relay.Targets().size(), 2u);
}

TEST_F(Transport, SslCertDirIsHonoured) {
  ostrel::testing::FakeSignin signin;
  ostrel::testing::ConnectRelay relay(signin.Port());
  ostrel::testing::TempDir dir;
  // OpenSSL finds a CA in a directory by the hash of its subject, as c_rehash names the files.
  BIO* bio = BIO_new_mem_buf(signin.CAPem().data(), static_cast<int>(signin.CAPem().size()));
  X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(ca, nullptr);
  char name[32];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca));
  X509_free(ca);
  dir.Write(name, signin.CAPem());
  ScopedEnv p("HTTPS_PROXY", relay.URL());
  ScopedEnv d("SSL_CERT_DIR", dir.path());
  auto resp = t->RoundTrip(ctx, get("https://" + signin.Host() + "/oauth/token"));
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->Status, 400);  // the fake refuses a GET; what matters is that the handshake succeeded
}

}  // namespace
}  // namespace ostrel::platform::http
