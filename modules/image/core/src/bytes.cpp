/*
 * Fixed-width little-endian integer reads and appends over byte views and buffers, used by the
 * head code to parse and serialise. Each read checks bounds before touching any byte and throws
 * ShortRead when the value would run past the view. Each append pushes bytes onto the end of the
 * caller's buffer, lowest byte first.
 */
#include "imagecore/bytes.hpp"

namespace imagecore {
namespace {

template <typename T>
T read_le(ByteView v, std::size_t off) {
  // Written as two comparisons so off + sizeof(T) is never formed and cannot wrap; with 5 bytes, a
  // 4-byte read at offset 2 finds only 3 left and throws.
  if (off > v.size() || v.size() - off < sizeof(T))
    throw ShortRead("read of " + std::to_string(sizeof(T)) + " bytes at offset " + std::to_string(off) +
                    " past the end of " + std::to_string(v.size()) + " bytes");
  T r = 0;
  // Byte i lands in bits 8i and up, so bytes 1, 2, 3, 4 read as 0x04030201.
  for (std::size_t i = 0; i < sizeof(T); ++i) r |= static_cast<T>(v[off + i]) << (8 * i);
  return r;
}

template <typename T>
void put_le(Bytes& out, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

std::uint8_t read_u8(ByteView v, std::size_t off) { return read_le<std::uint8_t>(v, off); }
std::uint16_t read_u16(ByteView v, std::size_t off) { return read_le<std::uint16_t>(v, off); }
std::uint32_t read_u32(ByteView v, std::size_t off) { return read_le<std::uint32_t>(v, off); }
std::uint64_t read_u64(ByteView v, std::size_t off) { return read_le<std::uint64_t>(v, off); }

void put_u8(Bytes& out, std::uint8_t v) { out.push_back(v); }
void put_u16(Bytes& out, std::uint16_t v) { put_le(out, v); }
void put_u32(Bytes& out, std::uint32_t v) { put_le(out, v); }
void put_u64(Bytes& out, std::uint64_t v) { put_le(out, v); }
void put_bytes(Bytes& out, ByteView v) {
  if (!v.empty()) out.insert(out.end(), v.data(), v.data() + v.size());
}

}  // namespace imagecore
