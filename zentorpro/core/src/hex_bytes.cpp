/*
 * Converts between bytes and hex text. BytesToHex writes upper-case pairs separated by single
 * spaces, HexToBytes reads pairs once spaces are removed, and ContainsByte scans a buffer for one
 * value.
 */
#include "zentor/hex_bytes.hpp"

#include "zentor/case_trim.hpp"

namespace zentor {

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

static uint8_t Nibble(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  // Non-hex characters count as 0; HexPairToByte does no check of its own.
  return 0;
}

uint8_t HexPairToByte(char high, char low) {
  return static_cast<uint8_t>((Nibble(high) << 4) | Nibble(low));
}

int BytesToHex(const uint8_t* data, int count, std::string& text) {
  // A null buffer or a count of zero or less returns -1 and leaves text unchanged.
  if (!data || count <= 0) return -1;
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(static_cast<size_t>(count) * 3);
  for (int i = 0; i < count; ++i) {
    if (i) out.push_back(' ');
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0F]);
  }
  text.swap(out);
  return 0;
}

std::string BytesToHex(const std::vector<uint8_t>& bytes) {
  std::string s;
  // An empty vector gives an empty string: the -1 is ignored and s stays empty.
  BytesToHex(bytes.data(), static_cast<int>(bytes.size()), s);
  return s;
}

int HexToBytes(std::string_view text, std::vector<uint8_t>& out) {
  std::string s(text);
  RemoveSpaces(s);
  const size_t n = s.size();
  out.clear();
  if (n == 0) return -1;
  // The byte count rounds up: "ABC" gives 2 bytes, 0x0A then 0xBC.
  const size_t count = (n + 1) / 2;
  if (count > kHexBytesMax) return -1;
  out.reserve(count);
  size_t i = 0;
  if (n % 2 == 1) {
    // A lone leading character is a byte of its own; a non-hex one gives 0 without failing.
    out.push_back(IsHexDigit(s[0]) ? Nibble(s[0]) : 0);
    i = 1;
  }
  for (; i + 1 < n; i += 2) {
    // A bad pair returns -1 but leaves the bytes decoded before it in out.
    if (!IsHexDigit(s[i]) || !IsHexDigit(s[i + 1])) return -1;
    out.push_back(HexPairToByte(s[i], s[i + 1]));
  }
  return 0;
}

bool ContainsByte(const uint8_t* data, size_t count, uint8_t value) {
  // Counts above 0x0FFFFFFF give false without scanning.
  if (!data || count > 0x0FFFFFFF) return false;
  for (size_t i = 0; i < count; ++i)
    if (data[i] == value) return true;
  return false;
}

}  // namespace zentor
