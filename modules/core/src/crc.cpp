#include "mcore/crc.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace mcore {

std::uint8_t crc8_maxim(const std::uint8_t* data, std::size_t len, std::uint8_t crc) {
  for (std::size_t i = 0; i < len; ++i) {
    crc ^= data[i];
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<std::uint8_t>((crc >> 1) ^ 0x8C)
                                                : static_cast<std::uint8_t>(crc >> 1);
  }
  return crc;
}

std::uint32_t crc32(const std::uint8_t* data, std::size_t len, std::uint32_t crc) {
  uLong c = crc;
  constexpr std::size_t kMax = std::numeric_limits<uInt>::max();
  while (len > 0) {
    const std::size_t n = std::min(len, kMax);
    c = ::crc32(c, data, static_cast<uInt>(n));
    data += n;
    len -= n;
  }
  return static_cast<std::uint32_t>(c & 0xFFFFFFFFu);
}

}  // namespace mcore
