#pragma once
// Checksums shared by the modules' frame layers.
#include <cstddef>
#include <cstdint>

namespace mcore {

// CRC-8/MAXIM-DOW: polynomial 0x31 processed reflected (0x8C), init 0, no final XOR.
// check("123456789") = 0xA1.
std::uint8_t crc8_maxim(const std::uint8_t* data, std::size_t len, std::uint8_t crc = 0);

// zlib's CRC-32 (CRC-32/ISO-HDLC), identical to binascii.crc32 / zlib.crc32, chainable:
// crc32(b, n2, crc32(a, n1)) == crc32(a||b). Handles lengths beyond zlib's uInt.
std::uint32_t crc32(const std::uint8_t* data, std::size_t len, std::uint32_t crc = 0);

}  // namespace mcore
