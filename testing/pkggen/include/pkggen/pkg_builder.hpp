#pragma once
// Writes firmware packages (version 1 and 2) and their broken variants for tests. It has its own
// CRC-16 so a fault in the product's CRC cannot hide behind a shared one.
//
// Seeded contents: xorshift32 (x ^= x << 13; x ^= x >> 17; x ^= x << 5), starting from the seed
// (0 taken as 0x9E3779B9); each step yields one byte, x & 0xFF.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pkggen {

std::vector<uint8_t> SeededBytes(size_t size, uint32_t seed);
uint16_t Crc16(const uint8_t* data, size_t length);

// Loader contents: a 28-byte head whose u32 at +24 is d, and at d a 48-byte block whose byte 44
// is the chip code (d = 0: no block). The rest is seeded filler; size at least what the layout
// needs.
std::vector<uint8_t> LoaderBytes(uint8_t chipCode, uint32_t d, size_t size = 0, uint32_t seed = 7);

struct Image {
  std::string name;
  int32_t type = 1;
  uint32_t burnAddr = 0;
  uint32_t burnSize = 0;
  std::vector<uint8_t> bytes;      // contents; when empty, `size` seeded bytes
  size_t size = 0;
  uint32_t seed = 1;
  std::optional<uint32_t> offset;  // where the image lies; default: packed after the table
};

// What the reader should report for one entry (file order).
struct Entry {
  std::string name;  // as the reader sees it (cut at the field's last byte)
  uint32_t offset = 0, length = 0, burnAddr = 0, burnSize = 0;
  int32_t type = 1;
};

class PkgBuilder {
 public:
  explicit PkgBuilder(int version);

  PkgBuilder& name(std::string packageName);  // version 2 package name
  PkgBuilder& add(Image image);
  PkgBuilder& loader(std::string name, uint8_t chipCode, uint32_t d, uint32_t burnAddr = 0);
  PkgBuilder& imagesAt(uint32_t offset);  // first packed image offset (default: end of table)

  // Broken variants.
  PkgBuilder& count(uint16_t storedCount);  // stored count differs from the entries written
  PkgBuilder& countFFFF();
  PkgBuilder& truncate(size_t length);
  PkgBuilder& flipCrc();
  PkgBuilder& flipTableByte(size_t i);  // byte i after offset 6 (inside the CRC range)
  PkgBuilder& flipImageByte(size_t i);  // byte i of the first image's contents
  PkgBuilder& entryPastEof();           // the last entry's length runs past the end of the file
  PkgBuilder& nameWithoutNul();         // the first entry's name fills its whole field

  std::vector<uint8_t> bytes() const;
  void write(const std::string& path) const;

  std::vector<Entry> entries() const;                    // as the reader should see them
  std::vector<uint8_t> imageBytes(size_t i) const;       // contents of image i
  size_t headerSize() const;                             // header + table
  int version() const { return version_; }

 private:
  struct Placed {
    Image img;
    uint32_t offset;
    uint32_t lengthField;
    std::vector<uint8_t> data;
  };
  std::vector<Placed> layout() const;

  int version_;
  std::string packageName_;
  std::vector<Image> images_;
  std::optional<uint32_t> imagesAt_;
  std::optional<uint16_t> count_;
  std::optional<size_t> truncate_;
  bool flipCrc_ = false;
  std::vector<size_t> flipTable_;
  std::vector<size_t> flipImage_;
  bool entryPastEof_ = false;
  bool nameWithoutNul_ = false;
};

}  // namespace pkggen
