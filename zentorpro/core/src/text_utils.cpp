/*
 * Text and byte helpers: number parsing with a saturating 32-bit result, ASCII case folding and
 * blank trimming, hexadecimal conversion both ways, a bounded byte search, and DisplayText.
 * DisplayText keeps valid UTF-8 and otherwise decodes the bytes as GBK through iconv. HexToBytes
 * relies on RemoveSpaces and the hex-digit helpers, and it reads back the spaced form that
 * BytesToHex writes.
 */
#include "zentor/text_utils.hpp"

#include <iconv.h>

#include <cctype>
#include <cerrno>

namespace zentor {

// Accepts leading whitespace, an optional sign, an optional 0x in base 16, then digits up to the
// first one outside the base; any trailing text is ignored.
uint32_t StrToU32(std::string_view text, unsigned base) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // The 0x is skipped only when a hex digit follows, so "0x" alone parses its leading zero and
  // gives 0.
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
    // Letters a-f pass the digit test above, so smaller bases need this check; e.g. "12a" in base
    // 10 stops at 'a' and gives 12.
    if (d >= base) break;
    any = true;
    if (!overflow) {
      value = value * base + d;
      // Once the value passes 0xFFFFFFFF it stops growing, but later digits are still consumed.
      if (value > 0xFFFFFFFFull) overflow = true;
    }
  }
  // Text with no digit, such as "" or "-", gives 0.
  if (!any) return 0;
  // Overflow saturates regardless of sign.
  if (overflow) return 0xFFFFFFFFu;
  uint32_t v = static_cast<uint32_t>(value);
  // A minus sign wraps modulo 2^32, so "-1" gives 0xFFFFFFFF.
  return negative ? static_cast<uint32_t>(0u - v) : v;
}

uint32_t StrToUInt(std::string_view text) {
  // The hexadecimal prefix is recognised only at the very start, as the callers write it.
  const bool hex = text.size() >= 2 && text[0] == '0' && text[1] == 'x';
  return StrToU32(text, hex ? 16 : 10);
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Only A-Z are folded; every other byte must match exactly.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string ToLower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

static uint8_t Nibble(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  // Any non-hex character counts as 0.
  return 0;
}

uint8_t HexPairToByte(char high, char low) {
  return static_cast<uint8_t>((Nibble(high) << 4) | Nibble(low));
}

std::string Trim(const std::string& text) {
  // Space and the control characters from tab to carriage return count as blanks.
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
  // Only the space character is dropped; tabs and line breaks stay.
  text.swap(out);
}

int BytesToHex(const uint8_t* data, int count, std::string& text) {
  // On failure, text is left as it was.
  if (!data || count <= 0) return -1;
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Each byte needs two digits plus a separator, with one separator fewer overall: 4 bytes give 11
  // characters.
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
  // An empty vector gives an empty string, because the -1 path leaves s untouched.
  BytesToHex(bytes.data(), static_cast<int>(bytes.size()), s);
  return s;
}

int HexToBytes(std::string_view text, std::vector<uint8_t>& out) {
  std::string s(text);
  RemoveSpaces(s);
  const size_t n = s.size();
  out.clear();
  if (n == 0) return -1;
  // The byte count rounds up (5 digits make 3 bytes), and the bound applies to that count.
  const size_t count = (n + 1) / 2;
  if (count > kHexBytesMax) return -1;
  out.reserve(count);
  size_t i = 0;
  // With an odd count, pairing starts at the second character, so "123" gives 0x01 0x23.
  if (n % 2 == 1) {
    // A lone leading character is a byte of its own; a non-hex one gives 0 without failing.
    out.push_back(IsHexDigit(s[0]) ? Nibble(s[0]) : 0);
    i = 1;
  }
  for (; i + 1 < n; i += 2) {
    // On a bad pair, out keeps the bytes already written.
    if (!IsHexDigit(s[i]) || !IsHexDigit(s[i + 1])) return -1;
    out.push_back(HexPairToByte(s[i], s[i + 1]));
  }
  return 0;
}

bool ContainsByte(const uint8_t* data, size_t count, uint8_t value) {
  // Counts above 0x0FFFFFFF are refused without reading anything.
  if (!data || count > 0x0FFFFFFF) return false;
  for (size_t i = 0; i < count; ++i)
    if (data[i] == value) return true;
  return false;
}

// Rejects broken sequences, overlong forms, surrogates and values past U+10FFFF.
static bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::string DisplayText(std::string_view raw) {
  // Valid UTF-8, which includes plain ASCII, is returned unchanged.
  if (IsValidUtf8(raw)) return std::string(raw);
  iconv_t cd = iconv_open("UTF-8", "GBK");
  // If no GBK converter is available, the bytes are returned as given.
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(raw);
  std::string out;
  std::string in(raw);
  char* ip = in.data();
  size_t il = in.size();
  char buf[256];
  while (il > 0) {
    char* op = buf;
    size_t ol = sizeof buf;
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    out.append(buf, static_cast<size_t>(op - buf));
    if (r == static_cast<size_t>(-1)) {
      // E2BIG only means buf is full; its output was already appended, so the loop continues with
      // a fresh buffer.
      if (errno == E2BIG) continue;
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte GBK cannot decode
      // Skipping one byte lets decoding resume, and a sequence cut off at the end is replaced the
      // same way, byte by byte.
      ++ip;
      --il;
    }
  }
  iconv_close(cd);
  return out;
}

}  // namespace zentor
