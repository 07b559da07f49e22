// SHA-256 through OpenSSL's EVP interface, as 64 lower-case hexadecimal digits.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace ostrel::platform::crypto {

std::string Sha256Hex(std::string_view data);

// Incremental hashing for data that arrives in pieces (downloads, files).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view data);
  std::string HexDigest();  // finishes the hash

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Lower-case hexadecimal of arbitrary bytes.
std::string Hex(std::string_view bytes);

}  // namespace ostrel::platform::crypto
