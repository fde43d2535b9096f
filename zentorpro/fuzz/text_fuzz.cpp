// Number and hex text from INI files, list cells and command lists.
#include <cstdint>
#include <string>
#include <vector>

#include "zentor/display_text.hpp"
#include "zentor/hex_bytes.hpp"
#include "zentor/number_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)zentor::StrToUInt(text);
  std::vector<uint8_t> bytes;
  // A result of 0 counts as a parse that succeeded; the byte count must stay within kHexBytesMax
  // whatever the result.
  const int r = zentor::HexToBytes(text, bytes);
  if (bytes.size() > zentor::kHexBytesMax) __builtin_trap();
  // Only a successful, non-empty parse is round-tripped: its bytes are written back as hex, parsed
  // again, and must come back identical.
  if (r == 0 && !bytes.empty()) {
    std::string hex;
    if (zentor::BytesToHex(bytes.data(), static_cast<int>(bytes.size()), hex) != 0) __builtin_trap();
    std::vector<uint8_t> back;
    if (zentor::HexToBytes(hex, back) != 0 || back != bytes) __builtin_trap();
  }
  (void)zentor::DisplayText(text);
  return 0;
}
