/*
 * Builds YMODEM blocks: a lead byte, the block number and its complement, a zero-padded data area,
 * and a CRC of that area stored high byte first. The header block carries the file name and the
 * size text, and the closing block is an empty header numbered 0. These are the same layouts the
 * scanners accept.
 */
#include "zentor/ymodem_blocks.hpp"

#include <algorithm>
#include <cstring>

#include "zentor/crc16.hpp"

namespace zentor {

namespace {
std::vector<uint8_t> Block(uint8_t lead, uint8_t number, size_t dataSize, const uint8_t* data, size_t length) {
  std::vector<uint8_t> b(3 + dataSize + 2, 0);
  b[0] = lead;
  b[1] = number;
  b[2] = static_cast<uint8_t>(0xFF - number);
  // Longer input is cut to the data area and shorter input is zero-padded; the CRC always covers
  // the whole area.
  length = std::min(length, dataSize);
  if (data && length) std::memcpy(&b[3], data, length);
  const uint16_t crc = Crc16Bitwise(&b[3], dataSize);
  b[3 + dataSize] = static_cast<uint8_t>(crc >> 8);
  b[4 + dataSize] = static_cast<uint8_t>(crc);
  return b;
}
}  // namespace

std::vector<uint8_t> BuildHeaderBlock(uint8_t blockNumber, std::string_view name, std::string_view sizeText,
                                      bool* nameTruncated) {
  using namespace ymodem;
  // Name, NUL, size digits and a terminating NUL must fit in the 128 data bytes; the size is
  // what the receiver needs, so the name gives way.
  sizeText = sizeText.substr(0, std::min(sizeText.size(), kShortDataSize - 2));
  // E.g. a 7-character size leaves 128 - 9 = 119 bytes for the name.
  const size_t nameRoom = kShortDataSize - (sizeText.size() + 2);
  const bool cut = name.size() > nameRoom;
  if (nameTruncated) *nameTruncated = cut;
  if (cut) name = name.substr(0, nameRoom);
  // The array is zero-filled, so the NULs after the name and after the size need no explicit
  // write.
  uint8_t data[kShortDataSize] = {};
  std::memcpy(data, name.data(), name.size());
  std::memcpy(data + name.size() + 1, sizeText.data(), sizeText.size());
  // The whole array goes in, padding included.
  return Block(kSoh, blockNumber, kShortDataSize, data, kShortDataSize);
}

std::vector<uint8_t> BuildDataBlock(uint8_t blockNumber, const uint8_t* data, size_t length) {
  return Block(ymodem::kStx, blockNumber, ymodem::kLongDataSize, data, length);
}

std::vector<uint8_t> BuildShortBlock(uint8_t blockNumber, const uint8_t* data, size_t length) {
  return Block(ymodem::kSoh, blockNumber, ymodem::kShortDataSize, data, length);
}

std::vector<uint8_t> BuildClosingBlock() { return Block(ymodem::kSoh, 0, ymodem::kShortDataSize, nullptr, 0); }

}  // namespace zentor
