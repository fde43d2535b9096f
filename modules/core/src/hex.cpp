/*
 * Turns bytes into lower-case hex text, two digits per byte with the high nibble first, either
 * bare or in the b'\xNN' escaped form.
 */
#include "mcore/hex.hpp"

namespace mcore {

namespace {
constexpr char kDigits[] = "0123456789abcdef";
}

void append_hex_lower(std::string& out, const std::uint8_t* data, std::size_t len) {
  const std::size_t base = out.size();
  // One resize covers the whole text, and the digits are then written in place after what out
  // already held.
  out.resize(base + 2 * len);
  char* p = &out[base];
  for (std::size_t i = 0; i < len; ++i) {
    *p++ = kDigits[data[i] >> 4];
    *p++ = kDigits[data[i] & 0xF];
  }
}

std::string hex_lower(const std::uint8_t* data, std::size_t len) {
  std::string s;
  append_hex_lower(s, data, len);
  return s;
}

std::string hex_escaped(const std::uint8_t* data, std::size_t len) {
  std::string s;
  // Covers the opening b', the closing quote and four characters per byte: 32 bytes need 131.
  s.reserve(3 + 4 * len);
  s += "b'";
  for (std::size_t i = 0; i < len; ++i) {
    s += "\\x";
    s += kDigits[data[i] >> 4];
    s += kDigits[data[i] & 0xF];
  }
  s += '\'';
  return s;
}

}  // namespace mcore
