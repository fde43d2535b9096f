#pragma once
// Console command text and port names as the main window reads them.
#include <string>
#include <vector>

namespace zgui {

// Lines of the command text: split at "\n", blanks (0x09-0x0D, 0x20) trimmed, empty lines
// dropped; each returned line ends in "\n".
std::vector<std::string> splitCommandLines(const std::string& text);

// "COM12" -> 12: the text after its first three characters as a signed decimal number
// (leading digits; none -> 0).
int parsePortNumber(const std::string& portName);

// Port names sorted like a sorted combo box: case-insensitive text order ("COM10" < "COM2").
std::vector<std::string> sortedPortNames(std::vector<std::string> names);

}  // namespace zgui
