#pragma once
// Bytes as hex text and back, and finding a byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zentor {

// '0'-'9', 'A'-'F', 'a'-'f'.
bool IsHexDigit(char c);
// The byte two hex characters spell, the first one being the high nibble.
uint8_t HexPairToByte(char high, char low);

// "0A FF": two upper-case digits per byte, one space between bytes (3n - 1 characters).
// 0, or -1 (text unchanged) when data is null or count <= 0.
int BytesToHex(const uint8_t* data, int count, std::string& text);
std::string BytesToHex(const std::vector<uint8_t>& bytes);

// Largest byte count HexToBytes produces.
constexpr size_t kHexBytesMax = 2048;

// Hex text (spaces ignored) to bytes. An odd digit count makes the first character a byte of
// its own. 0 on success; -1 for empty text, more than kHexBytesMax bytes, or a pair holding a
// non-hex character (out then holds the bytes decoded before that pair).
int HexToBytes(std::string_view text, std::vector<uint8_t>& out);

// True when value occurs among the first count bytes; false for null data or a count above
// 0x0FFFFFFF.
bool ContainsByte(const uint8_t* data, size_t count, uint8_t value);
inline bool ContainsByte(const std::vector<uint8_t>& bytes, uint8_t value) {
  return ContainsByte(bytes.data(), bytes.size(), value);
}

}  // namespace zentor
