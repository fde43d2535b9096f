#pragma once
// Streaming SHA-256 over OpenSSL's EVP interface: image body hashes, head hashes and the
// configuration fingerprint.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace mcore {

using Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();  // throws std::runtime_error when OpenSSL cannot set up the digest
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const std::uint8_t* data, std::size_t n);
  Digest finish();  // the object may not be used afterwards

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

Digest sha256(const std::uint8_t* data, std::size_t n);

}  // namespace mcore
