/*
 * Finds protocol units in a received byte buffer: 12-byte acknowledgement frames and YMODEM header
 * and data blocks. Scan slides a window one byte at a time from the start and tests it with a
 * per-kind check of magic or lead byte, length and CRC. On a match it copies the bytes out and
 * records their offset in start and the byte count after them in remaining. The vector overloads
 * forward to the pointer forms.
 */
#include "zentor/scanners.hpp"

#include <cstring>
#include <string>

#include "zentor/crc16.hpp"
#include "zentor/frames.hpp"
#include "zentor/number_text.hpp"
#include "zentor/ymodem_blocks.hpp"

namespace zentor {

namespace {

bool AckAt(const uint8_t* p) {
  if (std::memcmp(p, kFrameMagic, 4) != 0) return false;
  // The length field is little-endian at kFrameLengthAt.
  const unsigned len = p[kFrameLengthAt] | (p[kFrameLengthAt + 1] << 8);
  // Only a 12-byte frame fits the window; any other length is not a frame here.
  if (len != kAckFrameSize) return false;
  // The CRC covers every byte before ack_at::kCrc and is stored low byte first, unlike in YMODEM
  // blocks.
  const uint16_t crc = Crc16(p, ack_at::kCrc);
  return (p[ack_at::kCrc] | (p[ack_at::kCrc + 1] << 8)) == crc;
}

template <size_t DataSize>
bool BlockAt(const uint8_t* p, uint8_t lead) {
  if (p[0] != lead) return false;
  // The block number and its complement must sum to 255, e.g. 0x01 and 0xFE.
  if (static_cast<unsigned>(p[1]) + p[2] != 255) return false;
  const uint16_t crc = Crc16Bitwise(p + 3, DataSize);
  // The block CRC covers the data area only and is stored high byte first.
  return ((p[3 + DataSize] << 8) | p[4 + DataSize]) == crc;
}

template <typename Accept>
ScanResult Scan(const uint8_t* data, size_t length, size_t size, Accept accept) {
  ScanResult r;
  if (!data) {
    r.result = scan::kNullData;
    return r;
  }
  r.remaining = length;
  size_t pos = 0;
  while (r.remaining > 0) {
    // Fewer bytes remain from pos than a unit needs, so the tail may be a unit still arriving and
    // is reported as incomplete.
    if (r.remaining < size) {
      r.result = scan::kIncomplete;
      return r;
    }
    if (accept(data + pos)) {
      r.frame.assign(data + pos, data + pos + size);
      r.remaining -= size;
      r.start = pos;
      // kFoundLast means the unit ends exactly at the end of the buffer.
      r.result = r.remaining ? scan::kFoundMore : scan::kFoundLast;
      return r;
    }
    ++pos;
    --r.remaining;
  }
  // With a nonzero size this is reached only for an empty buffer; a nonempty one with no match
  // ends as kIncomplete.
  r.result = scan::kNone;
  return r;
}

}  // namespace

ScanResult FindAckFrame(const uint8_t* data, size_t length) {
  return Scan(data, length, kAckFrameSize, AckAt);
}

ScanResult FindHeaderBlock(const uint8_t* data, size_t length, uint32_t initialFileSize) {
  ScanResult r = Scan(data, length, ymodem::kShortBlockSize,
                      [](const uint8_t* p) { return BlockAt<ymodem::kShortDataSize>(p, ymodem::kSoh); });
  // fileSize keeps the caller's value when no header is found or no size follows the name.
  r.fileSize = initialFileSize;
  if (!r.found()) return r;
  const uint8_t* d = r.frame.data() + 3;
  const size_t n = ymodem::kShortDataSize;
  size_t nul = 0;
  while (nul < n && d[nul] != 0) ++nul;
  // The data holds the name, a NUL, then the size text, e.g. "a.bin\0" "3000\0". The size is
  // parsed only when at least one data byte follows the NUL.
  if (nul + 1 < n) {
    // Bounded to the data area: never into the CRC bytes or beyond.
    size_t end = nul + 1;
    while (end < n && d[end] != 0) ++end;
    r.fileSize = StrToUInt(std::string(reinterpret_cast<const char*>(d + nul + 1), end - (nul + 1)));
  }
  return r;
}

ScanResult Find1KBlock(const uint8_t* data, size_t length) {
  return Scan(data, length, ymodem::kLongBlockSize,
              [](const uint8_t* p) { return BlockAt<ymodem::kLongDataSize>(p, ymodem::kStx); });
}

ScanResult FindBlock(const uint8_t* data, size_t length) {
  return Scan(data, length, ymodem::kShortBlockSize,
              [](const uint8_t* p) { return BlockAt<ymodem::kShortDataSize>(p, ymodem::kSoh); });
}

namespace {
const uint8_t kEmpty = 0;
// data() of an empty vector may be null; pointing at a static byte makes an empty buffer end as
// kNone instead of kNullData.
const uint8_t* Ptr(const std::vector<uint8_t>& v) { return v.empty() ? &kEmpty : v.data(); }
}  // namespace

ScanResult FindAckFrame(const std::vector<uint8_t>& d) { return FindAckFrame(Ptr(d), d.size()); }
ScanResult FindHeaderBlock(const std::vector<uint8_t>& d, uint32_t s) { return FindHeaderBlock(Ptr(d), d.size(), s); }
ScanResult Find1KBlock(const std::vector<uint8_t>& d) { return Find1KBlock(Ptr(d), d.size()); }
ScanResult FindBlock(const std::vector<uint8_t>& d) { return FindBlock(Ptr(d), d.size()); }

}  // namespace zentor
