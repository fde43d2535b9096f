/*
 * Builds firmware package bytes for tests. The chained setters only record images and corruption
 * flags. layout() places each image, and bytes() writes the header, table and image data, stores
 * the CRC, then applies the corruptions. entries() and imageBytes() run layout() again to give the
 * expected reader view. Seeded contents are regenerated on every call and come out the same each
 * time.
 */
#include "pkggen/pkg_builder.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace pkggen {

std::vector<uint8_t> SeededBytes(size_t size, uint32_t seed) {
  std::vector<uint8_t> v(size);
  // A zero state would stay zero under xorshift, so seed 0 is replaced.
  uint32_t x = seed ? seed : 0x9E3779B9u;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return v;
}

// Uses polynomial 0x1021, initial value 0, most significant bit first, and no final XOR.
uint16_t Crc16(const uint8_t* data, size_t length) {
  uint16_t crc = 0;
  for (size_t i = 0; i < length; ++i) {
    crc ^= static_cast<uint16_t>(data[i] << 8);
    for (int k = 0; k < 8; ++k) crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
  }
  return crc;
}

// Writes v little-endian into 4 bytes.
static void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

std::vector<uint8_t> LoaderBytes(uint8_t chipCode, uint32_t d, size_t size, uint32_t seed) {
  // The 48-byte block at d must fit: d = 64 needs 112 bytes, and the chip code goes at byte 108. d
  // = 0 needs only the 28-byte head.
  const size_t need = d ? static_cast<size_t>(d) + 48 : 28;
  // A larger requested size keeps the extra seeded filler.
  std::vector<uint8_t> v = SeededBytes(std::max(size, need), seed);
  PutU32(&v[24], d);
  if (d) v[d + 44] = chipCode;
  return v;
}

PkgBuilder::PkgBuilder(int version) : version_(version) {
  if (version != 1 && version != 2) throw std::invalid_argument("package version 1 or 2");
}

PkgBuilder& PkgBuilder::name(std::string n) { packageName_ = std::move(n); return *this; }
PkgBuilder& PkgBuilder::add(Image image) { images_.push_back(std::move(image)); return *this; }
PkgBuilder& PkgBuilder::loader(std::string n, uint8_t chipCode, uint32_t d, uint32_t burnAddr) {
  Image i;
  i.name = std::move(n);
  i.type = 0;
  i.burnAddr = burnAddr;
  i.burnSize = 0x1000;
  // Uses the default size and seed, so the loader is as small as its layout allows.
  i.bytes = LoaderBytes(chipCode, d);
  return add(std::move(i));
}
PkgBuilder& PkgBuilder::imagesAt(uint32_t offset) { imagesAt_ = offset; return *this; }
PkgBuilder& PkgBuilder::count(uint16_t c) { count_ = c; return *this; }
PkgBuilder& PkgBuilder::countFFFF() { count_ = 0xFFFF; return *this; }
PkgBuilder& PkgBuilder::truncate(size_t length) { truncate_ = length; return *this; }
PkgBuilder& PkgBuilder::flipCrc() { flipCrc_ = true; return *this; }
PkgBuilder& PkgBuilder::flipTableByte(size_t i) { flipTable_.push_back(i); return *this; }
PkgBuilder& PkgBuilder::flipImageByte(size_t i) { flipImage_.push_back(i); return *this; }
PkgBuilder& PkgBuilder::entryPastEof() { entryPastEof_ = true; return *this; }
PkgBuilder& PkgBuilder::nameWithoutNul() { nameWithoutNul_ = true; return *this; }

size_t PkgBuilder::headerSize() const {
  // Version 1 has a 12-byte header and 52 bytes per entry; version 2 has 272 and 280. Three
  // version 2 entries give 272 + 840 = 1112.
  return version_ == 1 ? 12 + 52 * images_.size() : 272 + 280 * images_.size();
}

std::vector<PkgBuilder::Placed> PkgBuilder::layout() const {
  std::vector<Placed> out;
  // Packing cursor: starts at imagesAt() or else right after the table.
  uint32_t next = imagesAt_.value_or(static_cast<uint32_t>(headerSize()));
  for (const Image& img : images_) {
    Placed p{img, 0, 0, img.bytes.empty() ? SeededBytes(img.size, img.seed) : img.bytes};
    p.offset = img.offset.value_or(next);
    p.lengthField = static_cast<uint32_t>(p.data.size());
    // An image with a fixed offset does not move the cursor. Version 1 with sizes 100 and 50 gives
    // offsets 116 and 216.
    if (!img.offset) next = p.offset + p.lengthField;
    out.push_back(std::move(p));
  }
  // Only the stored length grows; the data and the file size stay the same.
  if (entryPastEof_ && !out.empty()) out.back().lengthField += 4096;
  return out;
}

std::vector<uint8_t> PkgBuilder::bytes() const {
  const size_t nameSize = version_ == 1 ? 32 : 260;
  const size_t entrySize = version_ == 1 ? 52 : 280;
  const size_t tableAt = version_ == 1 ? 12 : 272;
  const size_t fieldsAt = version_ == 1 ? 32 : 260;
  const auto placed = layout();

  size_t end = headerSize();
  // The file is long enough for the table and the farthest image end; any gaps stay zero.
  for (const auto& p : placed) end = std::max(end, static_cast<size_t>(p.offset) + p.data.size());
  std::vector<uint8_t> f(end, 0);
  PutU32(&f[0], version_ == 1 ? 0xEFBEADDFu : 0xEFBEADDDu);
  // The stored count defaults to the image count cut to 16 bits, but the table always holds every
  // placed image.
  const uint16_t count = count_.value_or(static_cast<uint16_t>(images_.size()));
  f[6] = static_cast<uint8_t>(count);
  f[7] = static_cast<uint8_t>(count >> 8);
  // A version 2 name of 260 bytes or more fills its field with no NUL.
  if (version_ == 2) std::memcpy(&f[12], packageName_.data(), std::min(packageName_.size(), size_t{260}));
  for (size_t i = 0; i < placed.size(); ++i) {
    uint8_t* e = &f[tableAt + i * entrySize];
    const std::string& n = placed[i].img.name;
    if (nameWithoutNul_ && i == 0) {
      // The whole field is filled with the name, then padded with 'N', so no NUL is left.
      for (size_t k = 0; k < nameSize; ++k) e[k] = static_cast<uint8_t>(k < n.size() ? n[k] : 'N');
    } else {
      std::memcpy(e, n.data(), std::min(n.size(), nameSize));
    }
    PutU32(e + fieldsAt, placed[i].offset);
    PutU32(e + fieldsAt + 4, placed[i].lengthField);
    PutU32(e + fieldsAt + 8, placed[i].img.burnAddr);
    PutU32(e + fieldsAt + 12, placed[i].img.burnSize);
    PutU32(e + fieldsAt + 16, static_cast<uint32_t>(placed[i].img.type));
    // An image placed over earlier bytes overwrites them.
    std::copy(placed[i].data.begin(), placed[i].data.end(), f.begin() + placed[i].offset);
  }
  // The CRC covers bytes 6 up to the end of the table; images are outside it.
  const size_t crcEnd = std::min(headerSize(), f.size());
  uint16_t crc = Crc16(&f[6], crcEnd - 6);
  if (flipCrc_) crc ^= 0x0101;
  // The CRC is stored little-endian at offset 4.
  f[4] = static_cast<uint8_t>(crc);
  f[5] = static_cast<uint8_t>(crc >> 8);
  // The flips come after the CRC is stored, so it no longer matches; indices past the end are
  // ignored.
  for (size_t i : flipTable_)
    if (6 + i < f.size()) f[6 + i] ^= 0xFF;
  if (!placed.empty())
    for (size_t i : flipImage_)
      if (placed[0].offset + i < f.size()) f[placed[0].offset + i] ^= 0xFF;
  // Truncating comes last and may cut the header; a length not shorter than the file is ignored.
  if (truncate_ && *truncate_ < f.size()) f.resize(*truncate_);
  return f;
}

void PkgBuilder::write(const std::string& path) const {
  const auto b = bytes();
  std::ofstream o(path, std::ios::binary | std::ios::trunc);
  o.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  if (!o) throw std::runtime_error("cannot write " + path);
}

std::vector<Entry> PkgBuilder::entries() const {
  const size_t nameSize = version_ == 1 ? 32 : 260;
  std::vector<Entry> out;
  for (const auto& p : layout()) {
    Entry e;
    std::string n = p.img.name;
    // Matches the 'N' padding that bytes() writes for the first entry.
    if (nameWithoutNul_ && out.empty()) n.resize(nameSize, 'N');
    // The reader keeps at most nameSize - 1 bytes, then cuts at the first NUL: a 40-character
    // version 1 name comes back as 31 characters.
    e.name = n.substr(0, std::min(n.size(), nameSize - 1));
    if (auto z = e.name.find('\0'); z != std::string::npos) e.name.resize(z);
    e.offset = p.offset;
    e.length = p.lengthField;
    e.burnAddr = p.img.burnAddr;
    e.burnSize = p.img.burnSize;
    e.type = p.img.type;
    out.push_back(e);
  }
  return out;
}

// Rebuilds the whole layout for each call; at() throws for an index past the last image.
std::vector<uint8_t> PkgBuilder::imageBytes(size_t i) const { return layout().at(i).data; }

}  // namespace pkggen
