/*
 * Builds ustar archives in memory for tests and serves a loopback HTTP fake whose GET answers come
 * from a table keyed by exact path. Publish, Serve, Redirect, Answer and Remove change that table
 * under mu_, while handle reads it on the server thread. Every request is recorded before lookup,
 * so paths that get 404 still appear in Paths and Requests.
 */
#include "testing/fake_releases.h"

#include <httplib.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "internal/platform/crypto/sha256.h"

namespace ostrel::testing {

namespace {

constexpr std::size_t kBlock = 512;

// snprintf writes width-1 zero-padded octal digits and a NUL: mode 0755 in an 8-byte field becomes
// "0000755".
void putOctal(char* field, std::size_t width, unsigned long long v) {
  // width-1 octal digits and a NUL, as ustar writes numbers.
  std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1), v);
}

// A string of exactly width bytes fills the field with no terminator, as ustar allows; shorter
// ones end at the header's zeroed bytes.
void putString(char* field, std::size_t width, const std::string& s) {
  if (s.size() > width) throw std::runtime_error("Tar: field too long: " + s);
  std::memcpy(field, s.data(), s.size());
}

std::string header(const TarEntry& e) {
  char h[kBlock] = {};
  putString(h + 0, 100, e.name);
  putOctal(h + 100, 8, static_cast<unsigned long long>(e.mode));
  putOctal(h + 108, 8, 0);
  putOctal(h + 116, 8, 0);
  // Only regular files ('0') carry a size; Tar writes no data for other types.
  putOctal(h + 124, 12, e.type == '0' ? e.content.size() : 0);
  putOctal(h + 136, 12, 1700000000);
  std::memset(h + 148, ' ', 8);
  h[156] = e.type;
  putString(h + 157, 100, e.linkname);
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  putString(h + 265, 32, "root");
  putString(h + 297, 32, "root");
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  // The checksum is summed with its own field counted as eight spaces. 512 bytes sum to at most
  // 130560, which fits in six octal digits, followed by the NUL and a space.
  std::snprintf(h + 148, 8, "%06o", sum);
  h[155] = ' ';
  return std::string(h, kBlock);
}

}  // namespace

std::string Tar(const std::vector<TarEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    out += header(e);
    if (e.type == '0') {
      out += e.content;
      // Pads to the next 512-byte boundary: 700 bytes get 324 zeros, and 512 bytes get none
      // because the outer % turns 512 into 0.
      out.append((kBlock - e.content.size() % kBlock) % kBlock, '\0');
    }
  }
  // Two zero blocks end the archive; with no entries the result is just these 1024 bytes.
  out.append(2 * kBlock, '\0');
  return out;
}

std::string TarGz(const std::vector<TarEntry>& entries) { return GzipForTest(Tar(entries)); }

std::string Sha256HexForTest(const std::string& data) { return platform::crypto::Sha256Hex(data); }

// Binding before listening makes port_ known at once, and WaitUntilServing keeps the constructor
// from returning before requests are served.
FakeReleases::FakeReleases() : server_(std::make_unique<httplib::Server>()) {
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
  server_->set_keep_alive_timeout(1);
  server_->set_tcp_nodelay(true);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("FakeReleases: cannot bind a loopback port");
  thread_ = std::make_unique<std::thread>([this] { server_->listen_after_bind(); });
  WaitUntilServing(*server_);
}

FakeReleases::~FakeReleases() {
  // Held answers are released first so their handlers can return before the join.
  player_.Release();
  server_->stop();
  thread_->join();
}

std::string FakeReleases::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeReleases::SetChannel(std::string text) { Serve("/channels/stable.txt", std::move(text)); }

void FakeReleases::Publish(const std::string& version, const std::string& name, const std::string& archive,
                           const std::string& bundle, const std::vector<std::string>& extraLines) {
  std::string prefix = "/releases/v" + version + "/";
  std::string sums;
  // checksums.txt lists the extra lines, then "<sha256 hex>  <name>". With an empty bundle, the
  // bundle path keeps whatever it served before.
  for (const auto& l : extraLines) sums += l + "\n";
  sums += Sha256HexForTest(archive) + "  " + name + "\n";
  Serve(prefix + "checksums.txt", sums);
  Answer(prefix + name, testing::Answer::Raw(200, archive, "application/gzip"));
  if (!bundle.empty()) Serve(prefix + "checksums.txt.cosign.bundle", bundle);
}

void FakeReleases::Serve(const std::string& path, std::string body) {
  Answer(path, testing::Answer::Raw(200, std::move(body), "text/plain; charset=utf-8"));
}

void FakeReleases::Answer(const std::string& path, testing::Answer a) {
  std::lock_guard l(mu_);
  answers_[path] = std::move(a);
}

void FakeReleases::Redirect(const std::string& path, const std::string& target, int status) {
  Answer(path, testing::Answer::Raw(status, "", "text/plain").With("Location", target));
}

void FakeReleases::Remove(const std::string& path) {
  std::lock_guard l(mu_);
  answers_.erase(path);
}

std::vector<std::string> FakeReleases::Paths() const {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  for (const auto& r : requests_) out.push_back(r.target);
  return out;
}

std::vector<RecordedRequest> FakeReleases::Requests() const {
  std::lock_guard l(mu_);
  return requests_;
}

void FakeReleases::ClearRequests() {
  std::lock_guard l(mu_);
  requests_.clear();
}

void FakeReleases::handle(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest r;
  r.method = req.method;
  r.target = req.target;
  // The query is cut off for lookup, so "/a?x=1" finds the answer for "/a", while Paths reports
  // the raw target.
  r.path = req.target.substr(0, req.target.find('?'));
  for (const auto& [k, v] : req.headers) {
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    r.headers.emplace_back(k, v);
  }
  r.body = req.body;
  r.remotePort = req.remote_port;
  testing::Answer a;
  bool found = false;
  {
    std::lock_guard l(mu_);
    requests_.push_back(r);
    if (auto it = answers_.find(r.path); it != answers_.end()) {
      a = it->second;
      found = true;
    }
  }
  if (!found) {
    res.status = 404;
    res.set_content("404 page not found\n", "text/plain; charset=utf-8");
    return;
  }
  // The answer was copied under the lock and plays outside it, so a held answer blocks neither
  // other requests nor the test's table changes.
  player_.Play(req, res, a);
}

}  // namespace ostrel::testing
