/*
 * Parses unsigned 32-bit numbers: leading white space, an optional sign, an optional 0x in base
 * 16, then digits until the first one outside the base. StrToUInt chooses base 16 only for a
 * lower-case 0x at the very start. UIntTextOverflows tells whether that same parse went past
 * 0xFFFFFFFF.
 */
#include "zentor/number_text.hpp"

#include <cctype>

#include "zentor/hex_bytes.hpp"

namespace zentor {

namespace {
struct Parsed {
  uint32_t value = 0;
  bool overflow = false;
};

Parsed ParseU32(std::string_view text, unsigned base) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // The 0x is skipped only when a hex digit follows, so "0x" alone reads as 0 from its leading
  // zero.
  if (base == 16 && i + 1 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
      i + 2 < n && IsHexDigit(text[i + 2]))
    i += 2;
  uint64_t value = 0;
  bool overflow = false;
  bool any = false;
  for (; i < n; ++i) {
    const char c = text[i];
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else break;
    if (d >= base) break;
    any = true;
    if (!overflow) {
      value = value * base + d;
      // On overflow the result is 0xFFFFFFFF with the flag set, whatever the sign.
      if (value > 0xFFFFFFFFull) overflow = true;
    }
  }
  // Text with no digits gives 0 and no overflow.
  if (!any) return {};
  if (overflow) return {0xFFFFFFFFu, true};
  uint32_t v = static_cast<uint32_t>(value);
  // A minus wraps modulo 2^32: "-1" gives 0xFFFFFFFF without overflow.
  return {negative ? static_cast<uint32_t>(0u - v) : v, false};
}

unsigned BaseOf(std::string_view text) {
  // The hexadecimal prefix is recognised only at the very start, as the callers write it.
  return text.size() >= 2 && text[0] == '0' && text[1] == 'x' ? 16 : 10;
}
}  // namespace

uint32_t StrToU32(std::string_view text, unsigned base) { return ParseU32(text, base).value; }

bool UIntTextOverflows(std::string_view text) { return ParseU32(text, BaseOf(text)).overflow; }

uint32_t StrToUInt(std::string_view text) { return StrToU32(text, BaseOf(text)); }

}  // namespace zentor
