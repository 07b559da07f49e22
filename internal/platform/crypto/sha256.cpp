#include "internal/platform/crypto/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "internal/platform/dl/dl.h"

namespace ostrel::platform::crypto {

namespace {

struct EvpAPI {
  EVP_MD* (*md_fetch)(OSSL_LIB_CTX* ctx, const char* algorithm, const char* properties);
  EVP_MD_CTX* (*ctx_new)();
  void (*ctx_free)(EVP_MD_CTX* ctx);
  int (*digest_init)(EVP_MD_CTX* ctx, const EVP_MD* type, ENGINE* impl);
  int (*digest_update)(EVP_MD_CTX* ctx, const void* data, size_t count);
  int (*digest_final)(EVP_MD_CTX* ctx, unsigned char* md, unsigned int* size);
  const EVP_MD* sha256;
};

errors::Result<EvpAPI> load() {
  OSTREL_TRY_ASSIGN(EvpAPI a, dl::Load<EvpAPI>("libcrypto.so.3", "libcrypto", [](dl::Library& lib, EvpAPI& api) {
                      lib.Bind("EVP_MD_fetch", api.md_fetch)
                          .Bind("EVP_MD_CTX_new", api.ctx_new)
                          .Bind("EVP_MD_CTX_free", api.ctx_free)
                          .Bind("EVP_DigestInit_ex", api.digest_init)
                          .Bind("EVP_DigestUpdate", api.digest_update)
                          .Bind("EVP_DigestFinal_ex", api.digest_final);
                    }));
  // Fetched once: the implicit fetch of EVP_sha256() costs a lookup per digest.
  a.sha256 = a.md_fetch(nullptr, "SHA256", nullptr);
  if (!a.sha256) return errors::Fail(errors::New("libcrypto has no SHA256"));
  return a;
}

const EvpAPI& evp() {
  static const errors::Result<EvpAPI> api = load();
  // A digest has no failure path of its own: a libcrypto that cannot be
  // loaded is a broken installation, which the entry point reports as an
  // internal error (the store takes a first digest before its workers start,
  // so that this is thrown where it is caught).
  if (!api) throw std::runtime_error(api.error().Text());
  return *api;
}

struct CtxDeleter {
  void operator()(EVP_MD_CTX* c) const { evp().ctx_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_MD_CTX, CtxDeleter>;

CtxPtr newCtx() {
  CtxPtr ctx(evp().ctx_new());
  if (!ctx) std::abort();  // only on allocation failure inside OpenSSL
  return ctx;
}

void init(EVP_MD_CTX* ctx) {
  if (evp().digest_init(ctx, evp().sha256, nullptr) != 1) std::abort();
}

void update(EVP_MD_CTX* ctx, std::string_view data) {
  if (evp().digest_update(ctx, data.data(), data.size()) != 1) std::abort();
}

std::string finish(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (evp().digest_final(ctx, digest, &len) != 1) std::abort();
  return Hex(std::string_view(reinterpret_cast<const char*>(digest), len));
}

}  // namespace

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0xF];
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  thread_local CtxPtr ctx = newCtx();
  init(ctx.get());
  update(ctx.get(), data);
  return finish(ctx.get());
}

struct Sha256::Impl {
  CtxPtr ctx = newCtx();
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) { init(impl_->ctx.get()); }

Sha256::~Sha256() = default;

void Sha256::Update(std::string_view data) { update(impl_->ctx.get(), data); }

std::string Sha256::HexDigest() { return finish(impl_->ctx.get()); }

}  // namespace ostrel::platform::crypto
