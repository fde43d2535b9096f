/*
 * Checksums for the modules' frames: a bitwise CRC-8 with the reflected polynomial 0x8C, zlib's
 * CRC-32 fed in pieces that zlib's length type can hold, a 32-bit length word that carries the
 * CRC-8 of its low 24 bits in the top byte, and a frame CRC-32 that counts a zero byte in place of
 * byte 7.
 */
#include "mcore/crc.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace mcore {

std::uint8_t crc8_maxim(const std::uint8_t* data, std::size_t len, std::uint8_t crc) {
  for (std::size_t i = 0; i < len; ++i) {
    crc ^= data[i];
    // Right-shifting form: when the low bit is set, the shifted value has 0x8C folded in. Each
    // byte takes eight steps.
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<std::uint8_t>((crc >> 1) ^ 0x8C)
                                                : static_cast<std::uint8_t>(crc >> 1);
  }
  return crc;
}

std::uint32_t crc32(const std::uint8_t* data, std::size_t len, std::uint32_t crc) {
  uLong c = crc;
  // zlib takes uInt lengths, so a longer buffer goes through in pieces, each chained on the CRC of
  // the ones before.
  constexpr std::size_t kMax = std::numeric_limits<uInt>::max();
  while (len > 0) {
    const std::size_t n = std::min(len, kMax);
    c = ::crc32(c, data, static_cast<uInt>(n));
    data += n;
    len -= n;
  }
  return static_cast<std::uint32_t>(c & 0xFFFFFFFFu);
}

std::uint32_t len_word_crc8(std::uint64_t len) {
  // Lengths wrap at 24 bits, so 0x1000008 gives the same word as 8.
  const std::uint32_t l = static_cast<std::uint32_t>(len & 0xFFFFFF);
  const std::uint8_t b[3] = {static_cast<std::uint8_t>(l), static_cast<std::uint8_t>(l >> 8),
                             static_cast<std::uint8_t>(l >> 16)};
  return (static_cast<std::uint32_t>(crc8_maxim(b, 3)) << 24) | l;
}

// The CRC runs over bytes 0-3, then 4-6, then a zero byte, then byte 8 onward. A frame shorter
// than 8 bytes still gets the zero after what it has.
std::uint32_t crc32_len_crc_as_zero(const std::uint8_t* msg, std::size_t n) {
  const std::uint8_t zero = 0;
  std::uint32_t c = crc32(msg, std::min<std::size_t>(n, 4));
  if (n > 4) c = crc32(msg + 4, std::min<std::size_t>(n, 7) - 4, c);
  c = crc32(&zero, 1, c);
  if (n > 8) c = crc32(msg + 8, n - 8, c);
  return c;
}

}  // namespace mcore
