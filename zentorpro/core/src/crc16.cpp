/*
 * Two forms of CRC-16 with polynomial 0x1021 and initial value 0, one table-driven and one bit by
 * bit, which give equal results on equal input.
 */
#include "zentor/crc16.hpp"

#include <array>

namespace zentor {

namespace {
constexpr std::array<uint16_t, 256> MakeTable() {
  std::array<uint16_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>(i << 8);
    // Each entry is the register after byte i has gone through eight shift steps, so the main loop
    // handles a whole byte per lookup.
    for (int b = 0; b < 8; ++b) c = (c & 0x8000) ? static_cast<uint16_t>((c << 1) ^ 0x1021) : static_cast<uint16_t>(c << 1);
    t[i] = c;
  }
  return t;
}
constexpr auto kTable = MakeTable();
static_assert(kTable[1] == 0x1021, "CRC-16/XMODEM table");
}  // namespace

uint16_t Crc16(const uint8_t* data, size_t length) {
  // Null or empty input gives 0, the CRC of no bytes with this initial value.
  if (!data || length == 0) return 0;
  uint16_t crc = 0;
  for (size_t i = 0; i < length; ++i)
    crc = static_cast<uint16_t>((crc << 8) ^ kTable[((crc >> 8) ^ data[i]) & 0xFF]);
  return crc;
}

uint16_t Crc16Bitwise(const uint8_t* data, size_t length) {
  if (!data || length == 0) return 0;
  uint16_t crc = 0;
  for (size_t i = 0; i < length; ++i) {
    crc ^= static_cast<uint16_t>(data[i] << 8);
    for (int b = 0; b < 8; ++b)
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
  }
  return crc;
}

}  // namespace zentor
