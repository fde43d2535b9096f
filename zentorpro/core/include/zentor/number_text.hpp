#pragma once
// Numbers read from the text of settings, command lines and package lists.
#include <cstdint>
#include <string_view>

namespace zentor {

// Unsigned 32-bit number from text: base 16 after a leading "0x" (lower-case x only), else
// base 10. Leading white space is skipped, reading stops at the first non-digit, no digits
// give 0, a magnitude above 0xFFFFFFFF gives 0xFFFFFFFF, and a leading '-' negates modulo 2^32
// (so "%d" text of a value above 0x7FFFFFFF reads back as the same unsigned value).
uint32_t StrToUInt(std::string_view text);
// The same rules in one fixed base (10 or 16), as a strtoul with a 32-bit unsigned long: in
// base 16 an optional "0x"/"0X" follows the sign, in base 10 "0x10" reads as 0.
uint32_t StrToU32(std::string_view text, unsigned base);
// Whether StrToUInt(text) saturated: the digits it reads write a magnitude above 0xFFFFFFFF.
bool UIntTextOverflows(std::string_view text);

}  // namespace zentor
