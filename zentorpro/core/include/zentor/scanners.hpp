#pragma once
// Scanners that find a reply frame or a YMODEM block inside received bytes. They try position 0,
// then 1, ... and return at the first frame found.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zentor {

namespace scan {
constexpr int kNullData = -1;    // data pointer null
constexpr int kFoundLast = 0;    // found, nothing after it
constexpr int kIncomplete = 1;   // fewer bytes left at the current position than a frame needs
constexpr int kFoundMore = 2;    // found, more bytes follow
constexpr int kNone = 3;         // no frame (empty input)
}  // namespace scan

struct ScanResult {
  int result = scan::kNone;
  std::vector<uint8_t> frame;  // copy of the frame found (result 0 or 2)
  size_t remaining = 0;        // bytes after the frame found
  size_t start = 0;            // offset of the frame found: length - remaining - frame size
  uint32_t fileSize = 0;       // FindHeaderBlock only: the size text read, else the initial value
  bool found() const { return result == scan::kFoundLast || result == scan::kFoundMore; }
};

// 12-byte reply frame: magic, length field 12, CRC-16 of bytes 0-9 at offset 10.
// Any other length field is not a frame at that position.
ScanResult FindAckFrame(const uint8_t* data, size_t length);
// 133-byte block (SOH, n + ~n = 255, CRC) whose data holds name, NUL, size text. The size is
// read from the data area only; with no NUL, or a 127-byte name, fileSize stays initialFileSize.
ScanResult FindHeaderBlock(const uint8_t* data, size_t length, uint32_t initialFileSize = 0);
// 1029-byte block: STX, n + ~n = 255, CRC of the 1024 data bytes.
ScanResult Find1KBlock(const uint8_t* data, size_t length);
// 133-byte block: SOH, n + ~n = 255, CRC of the 128 data bytes.
ScanResult FindBlock(const uint8_t* data, size_t length);

// Vector forms; an empty vector gives kNone.
ScanResult FindAckFrame(const std::vector<uint8_t>& data);
ScanResult FindHeaderBlock(const std::vector<uint8_t>& data, uint32_t initialFileSize = 0);
ScanResult Find1KBlock(const std::vector<uint8_t>& data);
ScanResult FindBlock(const std::vector<uint8_t>& data);

}  // namespace zentor
