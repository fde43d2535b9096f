#pragma once
// Byte views and bounds-checked little-endian access. Every read of untrusted head bytes goes
// through these helpers: a word that does not lie wholly inside the view throws ShortRead, and a
// byte string is cut to what the view holds, so nothing ever reads past a buffer.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace imagecore {

using Bytes = std::vector<std::uint8_t>;

class ByteView {
 public:
  constexpr ByteView() = default;
  constexpr ByteView(const std::uint8_t* data, std::size_t size) : data_(size ? data : nullptr), size_(size) {}
  ByteView(const Bytes& b) : ByteView(b.data(), b.size()) {}  // NOLINT: implicit on purpose

  constexpr const std::uint8_t* data() const { return data_; }
  constexpr std::size_t size() const { return size_; }
  constexpr bool empty() const { return size_ == 0; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }

  // The bytes [off, off + len) clipped to the view (empty when off lies beyond the end).
  ByteView clip(std::size_t off, std::size_t len) const {
    if (off >= size_) return {};
    std::size_t n = size_ - off;
    return {data_ + off, len < n ? len : n};
  }
  Bytes copy() const { return Bytes(data_, data_ + size_); }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// A word read past the end of the data.
class ShortRead : public std::out_of_range {
 public:
  explicit ShortRead(const std::string& what) : std::out_of_range(what) {}
};

std::uint8_t read_u8(ByteView v, std::size_t off);
std::uint16_t read_u16(ByteView v, std::size_t off);
std::uint32_t read_u32(ByteView v, std::size_t off);
std::uint64_t read_u64(ByteView v, std::size_t off);

void put_u8(Bytes& out, std::uint8_t v);
void put_u16(Bytes& out, std::uint16_t v);
void put_u32(Bytes& out, std::uint32_t v);
void put_u64(Bytes& out, std::uint64_t v);
void put_bytes(Bytes& out, ByteView v);

}  // namespace imagecore
