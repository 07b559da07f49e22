/*
 * Serves a loopback HTTPS fake of an OAuth client-credentials token endpoint, using a P-256 CA and
 * a leaf certificate for the host that the constructor generates, with the CA PEM written into the
 * fake's TempDir. handle, on the server thread, records each request and checks its exact shape.
 * It answers 400 with an OAuth error when a check fails, 401 when credentials set by ExpectClient
 * differ, and otherwise the next scripted answer or a fresh grant. Access tokens from 200 replies
 * are kept for IssuedTokens; mu_ guards every field the test thread reads.
 */
#include "testing/fake_signin.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include "internal/platform/json/json.h"

namespace ostrel::testing {

namespace json = platform::json;

namespace {

struct keyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct certFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, keyFree>;
using Cert = std::unique_ptr<X509, certFree>;

void must(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("FakeSignin: ") + what);
}

Key newKey() {
  Key k(EVP_EC_gen("P-256"));
  must(k != nullptr, "key generation failed");
  return k;
}

// The context names issuer and subject so that "hash" and "keyid:always" can be resolved;
// X509_add_ext adds a copy, so the local extension is freed here.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  must(ext != nullptr, "certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for key, named cn, signed by signer (self-signed when issuer is null).
Cert newCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* signer, long serial) {
  Cert c(X509_new());
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  // Valid from an hour before now until seven days (604800 s) after.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 7 * 86400);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // A self-signed CA names itself as issuer and is its own extension context.
  X509* iss = issuer ? issuer : c.get();
  X509_set_issuer_name(c.get(), X509_get_subject_name(iss));
  addExt(c.get(), iss, NID_subject_key_identifier, "hash");
  // The leaf is a non-CA server certificate whose subject alternative name DNS:<cn> lets hostname
  // checks for the sign-in host succeed; the CA instead gets CA:TRUE and certificate signing.
  if (issuer) {
    addExt(c.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    addExt(c.get(), iss, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExt(c.get(), iss, NID_ext_key_usage, "serverAuth");
    addExt(c.get(), iss, NID_authority_key_identifier, "keyid:always");
    addExt(c.get(), iss, NID_subject_alt_name, ("DNS:" + cn).c_str());
  } else {
    addExt(c.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    addExt(c.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  must(X509_sign(c.get(), signer, EVP_sha256()) > 0, "signing failed");
  return c;
}

// The length from BIO_get_mem_data bounds the copy, since the buffer is not read as a C string.
std::string pem(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

std::string oauthError(const std::string& error, const std::string& description) {
  json::Writer w;
  w.BeginObject().Key("error").String(error).Key("error_description").String(description).EndObject();
  return *w.Finish();
}

}  // namespace

FakeSignin::FakeSignin(std::string host) : host_(std::move(host)) {
  Key caKey = newKey();
  // The leaf is signed with the CA key; serials 1 and 2 keep the two certificates distinct.
  Cert ca = newCert(caKey.get(), "ostrelctl test CA", nullptr, caKey.get(), 1);
  Key leafKey = newKey();
  Cert leaf = newCert(leafKey.get(), host_, ca.get(), caKey.get(), 2);
  caPem_ = pem(ca.get());
  caFile_ = dir_.Write("test-ca.pem", caPem_);

  // The server takes its own references to the certificate and the key.
  server_ = std::make_unique<httplib::SSLServer>(leaf.get(), leafKey.get());
  must(server_->is_valid(), "TLS server setup failed");
  // POST and GET share the handler, so a wrong method is recorded and reported as a violation
  // instead of being turned away by httplib.
  server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
  server_->set_keep_alive_timeout(1);
  server_->set_tcp_nodelay(true);
  port_ = server_->bind_to_any_port("127.0.0.1");
  must(port_ > 0, "cannot bind a loopback port");
  thread_ = std::make_unique<std::thread>([this] { server_->listen_after_bind(); });
  WaitUntilServing(*server_);
}

FakeSignin::~FakeSignin() {
  // Held answers are released before stopping so their handlers can finish before the join.
  player_.Release();
  server_->stop();
  thread_->join();
}

std::string FakeSignin::TokenURL() const { return "https://" + host_ + "/oauth/token"; }

void FakeSignin::ExpectClient(std::string clientID, std::string secret, std::string audience, std::string organization) {
  // Taken under mu_ because handle reads these fields on the server thread.
  std::lock_guard l(mu_);
  expectClient_ = true;
  clientID_ = std::move(clientID);
  secret_ = std::move(secret);
  audience_ = std::move(audience);
  organization_ = std::move(organization);
}

void FakeSignin::Push(Answer a) { script_.Push("token", std::move(a)); }
void FakeSignin::SetDefault(Answer a) { script_.SetDefault("token", std::move(a)); }
void FakeSignin::OnHold(std::function<void()> f) { player_.OnHold(std::move(f)); }
void FakeSignin::Release() { player_.Release(); }

// Grant("t", 3600) gives {"access_token":"t","expires_in":3600,"token_type":"Bearer"} with status
// 200.
Answer FakeSignin::Grant(const std::string& token, long long expiresIn) {
  json::Writer w;
  w.BeginObject().Key("access_token").String(token).Key("expires_in").Int(expiresIn).Key("token_type").String("Bearer");
  w.EndObject();
  return Answer::JSON(*w.Finish());
}

std::vector<RecordedRequest> FakeSignin::Requests() const {
  std::lock_guard l(mu_);
  return requests_;
}

std::vector<std::string> FakeSignin::Violations() const {
  std::lock_guard l(mu_);
  return violations_;
}

std::vector<std::string> FakeSignin::IssuedTokens() const {
  std::lock_guard l(mu_);
  return issued_;
}

void FakeSignin::handle(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest r;
  r.route = "token";
  r.method = req.method;
  r.target = req.target;
  r.path = req.target.substr(0, req.target.find('?'));
  for (const auto& [k, v] : req.headers) {
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    r.headers.emplace_back(k, v);
  }
  r.body = req.body;
  r.remotePort = req.remote_port;

  // Every check runs and each failure is collected; only the first reaches the 400 body, but all
  // reach Violations.
  std::vector<std::string> problems;
  auto fail = [&](std::string what) { problems.push_back(r.method + " " + r.target + ": " + what); };
  // The target must match exactly, so any query string also fails this check.
  if (r.method != "POST" || r.target != "/oauth/token") fail("only POST /oauth/token is served");
  if (r.Header("Host") != host_) fail("Host must be " + host_ + ", got " + r.Header("Host"));
  if (r.Header("Content-Type") != "application/json") fail("Content-Type must be application/json");
  for (const char* h : {"Accept", "User-Agent", "Authorization", "Content-Encoding"}) {
    if (r.HasHeader(h)) fail(std::string("unexpected header ") + h);
  }
  bool credentialsOK = true;
  auto body = json::Parse(r.body);
  if (!body || !body->IsObject()) {
    fail("body is not a JSON object");
  } else {
    std::vector<std::string> keys;
    for (const auto& m : body->members) {
      keys.push_back(m.key);
      if (!m.value.IsString()) fail(m.key + " must be a string");
    }
    // Keys are compared as a sequence in the order members yields them, so a missing or extra
    // member, or another order, fails.
    if (keys != std::vector<std::string>{"audience", "client_id", "client_secret", "grant_type", "organization"}) {
      fail("body members are not exactly audience, client_id, client_secret, grant_type, organization");
    }
    auto text = [&](const char* k) {
      const json::Value* v = body->Find(k);
      return v && v->IsString() ? v->text : std::string();
    };
    if (text("grant_type") != "client_credentials") fail("grant_type must be client_credentials");
    std::lock_guard l(mu_);
    // Without ExpectClient any credentials pass; with it, all four must match.
    if (expectClient_) {
      credentialsOK = text("client_id") == clientID_ && text("client_secret") == secret_ &&
                      text("audience") == audience_ && text("organization") == organization_;
    }
  }
  // The secret is never recorded in a form a failing test would print.
  {
    // The request and its problems are appended under one lock so Requests and Violations stay in
    // step.
    std::lock_guard l(mu_);
    requests_.push_back(r);
    violations_.insert(violations_.end(), problems.begin(), problems.end());
  }
  // Shape problems take precedence over credentials, which take precedence over the script.
  if (!problems.empty()) {
    res.status = 400;
    res.set_content(oauthError("invalid_request", problems.front()), "application/json");
    return;
  }
  if (!credentialsOK) {
    res.status = 401;
    res.set_content(oauthError("access_denied", "Unauthorized"), "application/json");
    return;
  }
  Answer a;
  if (!script_.Next("token", a)) {
    std::lock_guard l(mu_);
    // Unscripted grants are numbered from the count of issued tokens, so with none yet the token
    // is "signin-token-1"; a scripted grant counts too, so a default after one pushed grant is
    // "signin-token-2".
    a = Grant("signin-token-" + std::to_string(issued_.size() + 1), 86400);
  }
  // Only a 200 Reply whose body is a JSON object with a string access_token counts as issued;
  // drops, hangs and error answers do not.
  if (a.kind == Answer::Kind::Reply && a.status == 200) {
    if (auto v = json::Parse(a.body); v && v->IsObject()) {
      if (const json::Value* t = v->Find("access_token"); t && t->IsString()) {
        std::lock_guard l(mu_);
        issued_.push_back(t->text);
      }
    }
  }
  // Played outside mu_ so a held answer does not block other requests or the test's queries.
  player_.Play(req, res, a);
}

}  // namespace ostrel::testing
