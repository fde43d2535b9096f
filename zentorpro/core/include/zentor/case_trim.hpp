#pragma once
// Text compared without case, and text without its blanks.
#include <string>
#include <string_view>

namespace zentor {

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

}  // namespace zentor
