// A loopback fake of the release distribution server: the stable channel,
// and per release its checksums file, signature bundle and archive. Tests
// build the archives themselves (TarGz) and can replace any path's answer
// (an error status, a redirect, a body cut short), and read back every
// request in order.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_account.h"

namespace httplib {
class Server;
}

namespace ostrel::testing {

// One entry of a tar archive built by a test.
struct TarEntry {
  std::string name;
  std::string content;
  char type = '0';       // '0' file, '2' symbolic link, '5' directory, ...
  std::string linkname;  // for links
  int mode = 0755;
};

// A ustar archive of the entries (names up to 100 bytes), and the same gzip-compressed.
std::string Tar(const std::vector<TarEntry>& entries);
std::string TarGz(const std::vector<TarEntry>& entries);

// The lower-case hexadecimal SHA-256 of data.
std::string Sha256HexForTest(const std::string& data);

class FakeReleases {
 public:
  FakeReleases();
  ~FakeReleases();
  FakeReleases(const FakeReleases&) = delete;
  FakeReleases& operator=(const FakeReleases&) = delete;

  // "http://127.0.0.1:PORT".
  std::string URL() const;

  // /channels/stable.txt holds exactly this text.
  void SetChannel(std::string text);

  // Publishes a release: the archive under /releases/v<version>/<name>, a
  // checksums.txt that lists it with its SHA-256 (after the given extra
  // lines), and, when bundle is not empty, checksums.txt.cosign.bundle.
  void Publish(const std::string& version, const std::string& name, const std::string& archive,
               const std::string& bundle = "", const std::vector<std::string>& extraLines = {});

  // Serves body with status 200 at path (e.g. "/releases/v1.0.0/checksums.txt").
  void Serve(const std::string& path, std::string body);
  // Every request for path gets this answer from now on.
  void Answer(const std::string& path, testing::Answer a);
  // A redirect of path to target (a path on this server or a whole URL).
  void Redirect(const std::string& path, const std::string& target, int status = 302);
  // Forgets what path served: it answers 404 again.
  void Remove(const std::string& path);

  // The raw request targets in the order they arrived.
  std::vector<std::string> Paths() const;
  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();

 private:
  void handle(const httplib::Request& req, httplib::Response& res);

  std::unique_ptr<httplib::Server> server_;
  std::unique_ptr<std::thread> thread_;
  int port_ = 0;
  AnswerPlayer player_;
  mutable std::mutex mu_;
  std::map<std::string, testing::Answer> answers_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace ostrel::testing
