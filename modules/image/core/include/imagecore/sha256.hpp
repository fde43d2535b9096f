#pragma once
// Streaming SHA-256 over OpenSSL's EVP interface.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "imagecore/bytes.hpp"

namespace imagecore {

using Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const std::uint8_t* data, std::size_t n);
  void update(ByteView v) { update(v.data(), v.size()); }
  Digest finish();  // the object may not be used afterwards

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

Digest sha256(ByteView v);

}  // namespace imagecore
