#include "internal/platform/crypto/sha256.h"

#include <dlfcn.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace ostrel::platform::crypto {

namespace {

// libcrypto, loaded when the first digest is taken: linked directly, it is
// mapped and initialised at every start of the program, `version` included.
struct EvpAPI {
  EVP_MD* (*md_fetch)(OSSL_LIB_CTX* ctx, const char* algorithm, const char* properties);
  EVP_MD_CTX* (*ctx_new)();
  void (*ctx_free)(EVP_MD_CTX* ctx);
  int (*digest_init)(EVP_MD_CTX* ctx, const EVP_MD* type, ENGINE* impl);
  int (*digest_update)(EVP_MD_CTX* ctx, const void* data, size_t count);
  int (*digest_final)(EVP_MD_CTX* ctx, unsigned char* md, unsigned int* size);
  const EVP_MD* sha256;
};

template <class F>
void bind(void* lib, const char* name, F& out) {
  void* sym = ::dlsym(lib, name);
  if (!sym) throw std::runtime_error(std::string("libcrypto has no ") + name);
  out = reinterpret_cast<F>(sym);
}

EvpAPI load() {
  void* lib = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    // An installation fault: the entry point reports it as an internal error.
    throw std::runtime_error(std::string("cannot load libcrypto: ") + (why ? why : "unknown error"));
  }
  EvpAPI a{};
  bind(lib, "EVP_MD_fetch", a.md_fetch);
  bind(lib, "EVP_MD_CTX_new", a.ctx_new);
  bind(lib, "EVP_MD_CTX_free", a.ctx_free);
  bind(lib, "EVP_DigestInit_ex", a.digest_init);
  bind(lib, "EVP_DigestUpdate", a.digest_update);
  bind(lib, "EVP_DigestFinal_ex", a.digest_final);
  // Fetched once: the implicit fetch of EVP_sha256() costs a lookup per digest.
  a.sha256 = a.md_fetch(nullptr, "SHA256", nullptr);
  if (!a.sha256) throw std::runtime_error("libcrypto has no SHA256");
  return a;  // the library stays loaded for the rest of the run
}

const EvpAPI& evp() {
  static const EvpAPI api = load();
  return api;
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
