#pragma once
// YMODEM blocks with CRC-16 (bitwise form), CRC high byte first.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace zentor {

namespace ymodem {
constexpr uint8_t kSoh = 0x01;
constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEot = 0x04;
constexpr uint8_t kAck = 0x06;
constexpr uint8_t kNak = 0x15;
constexpr uint8_t kCan = 0x18;  // two in a row end a transfer on either side
constexpr uint8_t kCrcRequest = 0x43;  // 'C'
constexpr size_t kShortDataSize = 128;
constexpr size_t kLongDataSize = 1024;
constexpr size_t kShortBlockSize = 133;  // header, closing and 128-byte data blocks
constexpr size_t kLongBlockSize = 1029;
}  // namespace ymodem

// Header block: SOH, n, ~n, name, NUL, size text, zero padding to 128, CRC. When name, NUL,
// size text and a terminating NUL do not fit in 128 bytes, the name is cut to
// 128 - (digits + 2) bytes; *nameTruncated (when given) tells the caller to log it.
std::vector<uint8_t> BuildHeaderBlock(uint8_t blockNumber, std::string_view name,
                                      std::string_view sizeText, bool* nameTruncated = nullptr);

// Data block of 1024 bytes: STX, n, ~n, data zero-padded, CRC of all 1024 bytes.
// length is clamped to 1024.
std::vector<uint8_t> BuildDataBlock(uint8_t blockNumber, const uint8_t* data, size_t length);

// 128-byte data block (SOH): what a board sends for the tail of an exported range.
std::vector<uint8_t> BuildShortBlock(uint8_t blockNumber, const uint8_t* data, size_t length);

// Closing block: SOH 00 FF, 128 zero bytes, CRC 00 00.
std::vector<uint8_t> BuildClosingBlock();

}  // namespace zentor
