#pragma once
// CRC-16/XMODEM: polynomial 0x1021, initial value 0, MSB first, no reflection, no final XOR.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zentor {

// Table-driven form (frames, packages). 0 for null data or length 0.
uint16_t Crc16(const uint8_t* data, size_t length);
// Bit-by-bit form (YMODEM blocks and their scanners). Same values as Crc16.
uint16_t Crc16Bitwise(const uint8_t* data, size_t length);

inline uint16_t Crc16(const std::vector<uint8_t>& v) { return Crc16(v.data(), v.size()); }

}  // namespace zentor
