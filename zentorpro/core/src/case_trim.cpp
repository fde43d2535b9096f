/*
 * Text helpers for ASCII case folding, trimming and space removal. Only ToLower goes through
 * std::tolower and so depends on the locale.
 */
#include "zentor/case_trim.hpp"

#include <cctype>

namespace zentor {

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Only A to Z fold, so the bytes of multi-byte characters compare exactly.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string ToLower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Trim(const std::string& text) {
  // Space plus tab, newline, vertical tab, form feed and carriage return (0x09 to 0x0D).
  const auto blank = [](char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); };
  size_t b = 0, e = text.size();
  while (b < e && blank(text[b])) ++b;
  while (e > b && blank(text[e - 1])) --e;
  return text.substr(b, e - b);
}

void RemoveSpaces(std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != ' ') out.push_back(c);
  text.swap(out);
}

}  // namespace zentor
