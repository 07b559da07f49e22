// A loopback fake of the region's sign-in service, served over HTTPS with a
// certificate for the sign-in host name, signed by a certificate authority
// that the fake generates in memory. Tests reach it as the program does in
// production: through a CONNECT relay named by HTTPS_PROXY, trusting the CA
// through SSL_CERT_FILE, so nothing beyond the standard variables differs.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_account.h"
#include "testing/support.h"

namespace httplib {
class SSLServer;
}

namespace ostrel::testing {

class FakeSignin {
 public:
  explicit FakeSignin(std::string host = "ostrel.eu.auth0.example");
  ~FakeSignin();
  FakeSignin(const FakeSignin&) = delete;
  FakeSignin& operator=(const FakeSignin&) = delete;

  const std::string& Host() const { return host_; }
  int Port() const { return port_; }
  // "https://HOST/oauth/token".
  std::string TokenURL() const;
  // The test CA's certificate as PEM, and a file holding it (for SSL_CERT_FILE).
  const std::string& CAPem() const { return caPem_; }
  const std::string& CAFile() const { return caFile_; }

  // Credentials other than these are refused with 401, as the real service does.
  void ExpectClient(std::string clientID, std::string secret, std::string audience, std::string organization);

  // Scripted answers; without one, a fresh token is granted for 86400 s.
  void Push(Answer a);
  void SetDefault(Answer a);
  static Answer Grant(const std::string& token, long long expiresIn);
  void OnHold(std::function<void()> f);
  void Release();

  std::vector<RecordedRequest> Requests() const;
  std::vector<std::string> Violations() const;
  // Every access token the fake handed out, in order.
  std::vector<std::string> IssuedTokens() const;

 private:
  void handle(const httplib::Request& req, httplib::Response& res);

  std::string host_;
  TempDir dir_;
  std::string caPem_;
  std::string caFile_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::unique_ptr<std::thread> thread_;
  int port_ = 0;
  Script script_;
  AnswerPlayer player_;
  mutable std::mutex mu_;
  bool expectClient_ = false;
  std::string clientID_, secret_, audience_, organization_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::string> violations_;
  std::vector<std::string> issued_;
};

}  // namespace ostrel::testing
