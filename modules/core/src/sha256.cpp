/*
 * Wraps an OpenSSL EVP SHA-256 context. The constructor sets it up, update feeds bytes over any
 * number of calls, finish writes the 32-byte digest, and sha256 does all three for one buffer.
 */
#include "mcore/sha256.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace mcore {

struct Sha256::Ctx {
  EVP_MD_CTX* md = nullptr;
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  ctx_->md = EVP_MD_CTX_new();
  if (!ctx_->md || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1) {
    // The destructor does not run when the constructor throws, so the context is freed here.
    EVP_MD_CTX_free(ctx_->md);
    throw std::runtime_error("SHA-256 initialisation failed");
  }
}

Sha256::~Sha256() {
  if (ctx_) EVP_MD_CTX_free(ctx_->md);
}

void Sha256::update(const std::uint8_t* data, std::size_t n) {
  // An empty update skips OpenSSL, so a null pointer with zero length is accepted.
  if (n && EVP_DigestUpdate(ctx_->md, data, n) != 1) throw std::runtime_error("SHA-256 update failed");
}

Digest Sha256::finish() {
  Digest d{};
  unsigned int len = 0;
  // A digest of any length but 32 counts as a failure.
  if (EVP_DigestFinal_ex(ctx_->md, d.data(), &len) != 1 || len != d.size())
    throw std::runtime_error("SHA-256 final failed");
  return d;
}

Digest sha256(const std::uint8_t* data, std::size_t n) {
  Sha256 h;
  h.update(data, n);
  return h.finish();
}

}  // namespace mcore
