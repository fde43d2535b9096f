/*
 * Turns raw bytes into UTF-8 for display. Valid UTF-8 is kept as it is; anything else is decoded
 * as GBK through iconv. OneLineText escapes control bytes so the text stays on one line.
 */
#include "zentor/display_text.hpp"

#include <iconv.h>

#include <cerrno>
#include <cstdint>

namespace zentor {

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
    // Overlong forms, code points past U+10FFFF and surrogate halves are rejected, so only strict
    // UTF-8 skips conversion.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::string DisplayText(std::string_view raw) {
  if (IsValidUtf8(raw)) return std::string(raw);
  iconv_t cd = iconv_open("UTF-8", "GBK");
  // Without a GBK converter, the bytes come back unchanged.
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
      // E2BIG only means buf filled up; the converted part is already appended, so the loop goes
      // on with an empty buffer.
      if (errno == E2BIG) continue;
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte GBK cannot decode
      // A sequence cut off at the end takes this path too, so each pass consumes input and the
      // loop ends.
      ++ip;
      --il;
    }
  }
  iconv_close(cd);
  return out;
}

std::string OneLineText(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // For example, tab becomes \x09 and DEL becomes \x7F; bytes from 0x80 up pass through
    // unchanged.
    if (c >= 0x20 && c != 0x7F) {
      out.push_back(ch);
      continue;
    }
    out += "\\x";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

}  // namespace zentor
