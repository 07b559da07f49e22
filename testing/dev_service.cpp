/*
 * Puts the in-memory account behind a loopback HTTP server together with the sign-in fake and its
 * CONNECT relay. Each request must carry a bearer token the sign-in fake has issued. The API
 * prefix is then stripped, and the method, path, body, idempotency key and one query value go to
 * DevAccount::Handle. When credential echo is on, the marker the account writes into its own texts
 * is replaced in each answer by the current secret and the request's token. The server listens on
 * its own thread until the destructor stops it.
 */
#include "testing/dev_service.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <string_view>

#include "testing/fake_account.h"

namespace ostrel::testing {

namespace {
// Every route sits under this prefix; the handler cuts it off before the account sees the path,
// and BaseURL() ends with it.
constexpr const char* kPrefix = "/v1-beta";
constexpr const char* kAudience = "https://app.eu.ostrel.example/api/v3";
constexpr const char* kSigninHost = "ostrel.eu.auth0.example";
// What the account writes where it echoes the credentials; replaced in its answers.
constexpr std::string_view kEchoMarker = "@@credentials@@";

// A text as it stands inside a JSON string: plain, or with every letter as
// \u00xx and "/" as \/, which decode to the same text.
std::string spell(std::string_view s, DevService::Spelling spelling) {
  // Plain returns the text unchanged; only Escaped rewrites it.
  if (spelling == DevService::Spelling::Plain) return std::string(s);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (c == '/') {
      out += "\\/";
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      // Digits, punctuation other than '/' and non-ASCII bytes pass through unchanged, so UTF-8
      // sequences stay intact.
      out += static_cast<char>(c);
    }
  }
  return out;
}
}  // namespace

DevService::DevService(domain::ResourceSet initial)
    : account_(std::move(initial)), unauthenticated_(std::make_shared<int>(0)) {
  signin_ = std::make_unique<FakeSignin>(kSigninHost);
  // Only the development client id with the current secret obtains tokens; SetClientSecret
  // replaces this expectation.
  signin_->ExpectClient(kDevClientID, kDevClientSecret, kAudience, kDevAccountID);
  // Env() points HTTPS_PROXY at this relay, which tunnels to the sign-in fake's port.
  relay_ = std::make_unique<ConnectRelay>(signin_->Port());
  server_ = std::make_unique<httplib::Server>();
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    std::string auth = req.get_header_value("Authorization");
    // The issued tokens are read again on every request, so tokens handed out after start-up are
    // accepted at once.
    auto issued = signin_->IssuedTokens();
    // substr(7) drops "Bearer ". Any other scheme, or a token the fake never issued, gets a 401
    // and never reaches the account.
    bool ok = auth.starts_with("Bearer ") &&
              std::find(issued.begin(), issued.end(), auth.substr(7)) != issued.end();
    if (!ok) {
      ++*unauthenticated_;
      res.status = 401;
      res.set_content(R"({"error":{"code":"UNAUTHENTICATED","message":"no valid bearer token"}})",
                      "application/json");
      return;
    }
    std::string body = req.body;
    // httplib inflates gzip bodies itself; inflate here only what it left compressed.
    if (body.size() > 2 && static_cast<unsigned char>(body[0]) == 0x1f && static_cast<unsigned char>(body[1]) == 0x8b) {
      body = GunzipForTest(body);
    }
    // Routes are registered only under kPrefix, so removing it leaves paths such as
    // "/boundaryConfiguration:diff".
    std::string path = req.path.substr(std::string(kPrefix).size());
    // Only one query value is passed on: format when present, otherwise pageToken, which is empty
    // when absent.
    std::string query = req.has_param("format") ? req.get_param_value("format") : req.get_param_value("pageToken");
    DevAnswer a = account_.Handle(req.method, path, body, req.get_header_value("Idempotency-Key"), query);
    // -1 means echo is off. The value is atomic because requests run on the server thread while
    // the test calls EchoCredentials.
    if (int echo = echo_.load(); echo >= 0) {
      auto spelling = static_cast<Spelling>(echo);
      // The secret is read under its lock for every answer, so a later SetClientSecret shows in
      // later echoes.
      std::string said = spell(secret(), spelling) + " and " + spell(auth.substr(7), spelling);
      for (auto at = a.body.find(kEchoMarker); at != std::string::npos;
           at = a.body.find(kEchoMarker, at + said.size())) {
        a.body.replace(at, kEchoMarker.size(), said);
      }
    }
    res.status = a.status;
    for (const auto& [k, v] : a.headers) res.set_header(k, v);
    res.set_content(a.body, "application/json");
  };
  std::string route = std::string(kPrefix) + "/.*";
  server_->Post(route, handler);
  server_->Get(route, handler);
  // Binding before the thread starts makes port_, and so BaseURL(), valid as soon as the
  // constructor returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::make_unique<std::thread>([this] { server_->listen_after_bind(); });
}

DevService::~DevService() {
  // Releasing a request held by HoldNext first lets its handler return, so the join below does not
  // wait on it.
  account_.Release();
  server_->stop();
  if (thread_ && thread_->joinable()) thread_->join();
}

std::string DevService::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + kPrefix; }

int DevService::Unauthenticated() const { return *unauthenticated_; }

void DevService::EchoCredentials(Spelling spelling) {
  account_.SetEcho(std::string(kEchoMarker));
  echo_.store(static_cast<int>(spelling));
}

void DevService::SetClientSecret(std::string secret) {
  signin_->ExpectClient(kDevClientID, secret, kAudience, kDevAccountID);
  std::lock_guard l(secretMu_);
  secret_ = std::move(secret);
}

std::string DevService::secret() const {
  std::lock_guard l(secretMu_);
  return secret_;
}

// Entries with nullopt are to be unset, so other proxy settings cannot bypass the relay.
// SSL_CERT_FILE makes the tool trust the sign-in fake's certificate authority.
std::vector<std::pair<std::string, std::optional<std::string>>> DevService::Env() const {
  return {
      {"OSTREL_ENV", "eu"},
      {"OSTREL_ACCOUNT", kDevAccountID},
      {"OSTREL_CLIENT_ID", kDevClientID},
      {"OSTREL_CLIENT_SECRET", secret()},
      {"OSTREL_BASE_URL", BaseURL()},
      {"HTTPS_PROXY", relay_->URL()},
      {"https_proxy", std::nullopt},
      {"HTTP_PROXY", std::nullopt},
      {"http_proxy", std::nullopt},
      {"NO_PROXY", std::nullopt},
      {"no_proxy", std::nullopt},
      {"SSL_CERT_FILE", signin_->CAFile()},
      {"SSL_CERT_DIR", std::nullopt},
  };
}

// The CRM boundary's rule names the crm-read taint defined below. The no-shell boundary is
// disabled and monitor-only, so both enabled states occur.
domain::ResourceSet SampleAccount() {
  domain::ResourceSet s;
  entities::Boundary crm;
  crm.ID = "crm-exfiltration";
  crm.Name = "Keep CRM data inside the company";
  crm.Enabled = true;
  crm.Description = "Agents that read the CRM may not send data to external hosts.";
  crm.Severity = "high";
  crm.Enforcement = "block";
  crm.Tags = {"crm", "pii"};
  crm.Rules = {{"forbid (principal, action == Action::\"send_email\", resource)\nwhen { context.taints.contains(\"crm-read\") "
                "&& !resource.recipient.internal };\n"}};
  s.Boundaries[crm.ID] = crm;
  entities::Boundary shell;
  shell.ID = "no-shell";
  shell.Name = "No shell commands";
  shell.Enabled = false;
  shell.Severity = "medium";
  shell.Enforcement = "monitor";
  shell.Rules = {{"forbid (principal, action == Action::\"run_shell\", resource);"}};
  s.Boundaries[shell.ID] = shell;
  entities::Taint crmRead{.ID = "crm-read", .Enabled = true, .Name = "Read from the CRM",
                          .Definition = "taint when { action == Action::\"crm_query\" };"};
  s.Taints[crmRead.ID] = crmRead;
  entities::Variable hosts{.Name = "internal_domains", .Kind = "list"};
  hosts.Data.ElementType = "string";
  // List items are kept as JSON literals, quotes included.
  hosts.Data.Items = std::vector<std::string>{"\"example.com\"", "\"corp.example.com\""};
  s.Variables[hosts.Name] = hosts;
  entities::Variable max{.Name = "max_attachment_mb", .Kind = "param"};
  max.Data.Type = "number";
  max.Data.Value = "25";
  s.Variables[max.Name] = max;
  return s;
}

}  // namespace ostrel::testing
