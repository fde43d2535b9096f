#pragma once
// Checksums shared by the modules' frame layers (Morvane's LPC frames, Download's frames).
#include <cstddef>
#include <cstdint>

namespace mcore {

// CRC-8/MAXIM-DOW: polynomial 0x31 processed reflected (0x8C), init 0, no final XOR.
// check("123456789") = 0xA1.
std::uint8_t crc8_maxim(const std::uint8_t* data, std::size_t len, std::uint8_t crc = 0);

// zlib's CRC-32 (CRC-32/ISO-HDLC), identical to binascii.crc32 / zlib.crc32, chainable:
// crc32(b, n2, crc32(a, n1)) == crc32(a||b). Handles lengths beyond zlib's uInt.
std::uint32_t crc32(const std::uint8_t* data, std::size_t len, std::uint32_t crc = 0);

// The length word of the LPC and download frames: len & 0xFFFFFF in bits 0..23 and the CRC-8 of
// its three little-endian bytes in bits 24..31.
std::uint32_t len_word_crc8(std::uint64_t len);

// The frame check sequence of the LPC and download frames: CRC-32 of the frame with byte 7 (the
// length CRC-8) taken as 0, chained over msg[0:4], msg[4:7] followed by one 0 byte, and msg[8:]
// (slices clamp as Python's do, so a short message still gets the 0 byte). A damaged length CRC
// thus keeps a valid FCS and the target reports the length error rather than a frame error.
std::uint32_t crc32_len_crc_as_zero(const std::uint8_t* msg, std::size_t n);

}  // namespace mcore
