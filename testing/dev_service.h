// The local development service: the in-memory account behind the account
// service's endpoints on loopback, with the sign-in fake and its CONNECT
// relay, so that the built binary runs against it with only the standard
// environment (OSTREL_BASE_URL, the credentials, HTTPS_PROXY, SSL_CERT_FILE).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/connect_relay.h"
#include "testing/dev_account.h"
#include "testing/fake_signin.h"

namespace httplib {
class Server;
}

namespace ostrel::testing {

inline constexpr const char* kDevClientID = "dev-client";
inline constexpr const char* kDevClientSecret = "dev-secret";
inline constexpr const char* kDevAccountID = "org_dev";

class DevService {
 public:
  explicit DevService(domain::ResourceSet initial = {});
  ~DevService();
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  DevAccount& Account() { return account_; }
  FakeSignin& Signin() { return *signin_; }
  // "http://127.0.0.1:PORT/v1-beta".
  std::string BaseURL() const;
  // Requests refused because they carried no token that the sign-in fake issued.
  int Unauthenticated() const;

  // From now on the account echoes the client secret and the request's
  // bearer token, " and " between them, in its own words (DevAccount::SetEcho);
  // Escaped spells every letter as \u00xx and "/" as \/ inside the JSON answer.
  enum class Spelling { Plain, Escaped };
  void EchoCredentials(Spelling spelling);

  // From now on the account API key's secret is this one (kDevClientSecret at
  // the start): the sign-in fake expects it, Env() passes it and the echo says it.
  void SetClientSecret(std::string secret);

  // The environment a run of the tool needs: region, account, credentials,
  // base URL, proxy and trust. Other proxy variables are unset.
  std::vector<std::pair<std::string, std::optional<std::string>>> Env() const;

 private:
  DevAccount account_;
  std::unique_ptr<FakeSignin> signin_;
  std::unique_ptr<ConnectRelay> relay_;
  std::unique_ptr<httplib::Server> server_;
  std::unique_ptr<std::thread> thread_;
  int port_ = 0;
  std::shared_ptr<int> unauthenticated_;
  std::atomic<int> echo_{-1};  // a Spelling, or -1 for none
  mutable std::mutex secretMu_;
  std::string secret_ = kDevClientSecret;
  std::string secret() const;
};

// A small account to start from: two boundaries, a taint and two variables.
domain::ResourceSet SampleAccount();

}  // namespace ostrel::testing
