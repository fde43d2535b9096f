#pragma once
// Small text and byte helpers shared by the engines and the program.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zentor {

// Unsigned 32-bit number from text: base 16 after a leading "0x" (lower-case x only), else
// base 10. Leading white space is skipped, reading stops at the first non-digit, no digits
// give 0, a magnitude above 0xFFFFFFFF gives 0xFFFFFFFF, and a leading '-' negates modulo 2^32
// (so "%d" text of a value above 0x7FFFFFFF reads back as the same unsigned value).
uint32_t StrToUInt(std::string_view text);
// The same rules in one fixed base (10 or 16), as a strtoul with a 32-bit unsigned long: in
// base 16 an optional "0x"/"0X" follows the sign, in base 10 "0x10" reads as 0.
uint32_t StrToU32(std::string_view text, unsigned base);

// '0'-'9', 'A'-'F', 'a'-'f'.
bool IsHexDigit(char c);
// The byte two hex characters spell, the first one being the high nibble.
uint8_t HexPairToByte(char high, char low);

// Equal when each byte matches with 'A'-'Z' taken as 'a'-'z' (image names).
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

// Each byte through std::tolower: names that compare without case (INI sections and keys,
// command-line options, port names).
std::string ToLower(std::string text);

// Without the blanks (space, tab, line ends, vertical tab, form feed) at either end; the same
// in every locale.
std::string Trim(const std::string& text);

// Removes every 0x20 in place; tabs and line ends stay.
void RemoveSpaces(std::string& text);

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

// Raw name bytes for display: returned as they are when valid UTF-8, else decoded from GBK
// (packages made on code-page-936 machines); undecodable bytes become U+FFFD.
std::string DisplayText(std::string_view raw);

}  // namespace zentor
