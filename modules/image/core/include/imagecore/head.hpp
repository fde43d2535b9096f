#pragma once
// The 272-byte image head: field values, serialisation and the field-by-field parser.
//
// Parsing reports every field to a sink the moment it has been read, so a caller that stores
// fields as they arrive keeps the ones read before a failure (a short buffer throws ShortRead at
// the first word that does not fit). Widths of the byte-string fields come from the caller,
// because the head being parsed into decides them.
#include <array>
#include <cstdint>
#include <optional>

#include "imagecore/bytes.hpp"

namespace imagecore {

constexpr std::uint32_t TIMIDENTIFIER = 0x54494D48;      // "TIMH"
constexpr std::uint32_t OBMIDENTIFIER = 0x4F424D49;      // "OBMI"
constexpr std::uint32_t DKBIDENTIFIER = 0x444B4249;      // "DKBI"
constexpr std::uint32_t WTPRESERVEDAREAID = 0x4F505448;  // "OPTH"
constexpr std::uint32_t FLEXIDENTIFIER = 0x464C5849;     // "FLXI"

constexpr std::size_t kHeadSize = 272;
// The most a head file is read up to: the head and the patch package the boot code loads after
// it (a few kilobytes). A larger file is no head file and is refused by its size, never read.
constexpr std::uint64_t kMaxHeadFileBytes = std::uint64_t{1} << 20;
// The longest body a head can describe: its imagesize is 32 bits. A longer body file is refused
// by its size, never read.
constexpr std::uint64_t kMaxBodyBytes = 0xFFFFFFFF;
constexpr std::size_t kVersionSize = 16;
constexpr std::size_t kCtlSize = 4;
constexpr std::size_t kFlagWordSize = 4;
constexpr std::size_t kAreaSize = 16;

enum class Field {
  version, identifier, date, oemreserve,          // VersionInfo
  imgnum,
  hashtype, loadtype, baudratectrl,               // CtlInfo
  reserved0,                                      // ImageHeadReserve0 (the whole flag word)
  reserved1, hashih,
  imageid, burnaddr, loadaddr, imagesize,         // ImagebodyInfo
  reserve0_3, hashv, ecdsasign, pubkey,
  ReservedAreaId, ReservedAreaSize, Reserved0_1,  // ReservedArea
  gpppkg,
};
const char* field_name(Field f);

struct VersionInfo {
  std::uint32_t version = 0x10000001;
  std::uint32_t identifier = TIMIDENTIFIER;
  std::uint32_t date = 0x20180507;
  std::uint32_t oemreserve = 0;
};

struct CtlInfo {
  std::uint8_t hashtype = 0xEE;
  std::uint8_t loadtype = 0;
  std::uint16_t baudratectrl = 0;
};

// Flag word parts. Packing adds the shifted parts (it does not mask them into place), so parts
// outside their ranges can carry into the next one; pack_flag_word reports a sum that no longer
// fits 32 bits.
struct FlagParts {
  std::int64_t pullup = 0;  // only bit 0 is used
  std::int64_t bit7_2 = 0;
  std::int64_t byte1 = 0, byte2 = 0, byte3 = 0;
};
FlagParts unpack_flag_word(std::uint32_t word);
// byte0 = (pullup & 1) + (bit7_2 << 1); returns std::nullopt when the
// resulting word does not fit in 32 bits.
std::optional<std::uint32_t> pack_flag_word(const FlagParts& p, std::int64_t* byte0 = nullptr);

struct BodyInfo {
  std::uint32_t imageid = OBMIDENTIFIER;
  std::uint32_t burnaddr = 0;
  std::uint32_t loadaddr = 0x04010000;
  std::uint32_t imagesize = 0;
  Bytes reserve0_3 = Bytes(16, 0);
  Bytes hashv = Bytes(32, 0);
  Bytes ecdsasign = Bytes(64, 0);
  Bytes pubkey = Bytes(64, 0);
};

struct ReservedArea {
  std::uint32_t id = 0;
  std::uint32_t size = 0;
  std::uint64_t reserved0_1 = 0;
};

// A package follows byte 272 only when the size is non-zero and the id announces it.
inline bool package_marked(std::uint32_t id, std::uint32_t size) {
  return size != 0 && id == WTPRESERVEDAREAID;
}

struct Head {
  VersionInfo ver;
  std::uint32_t imgnum = 1;
  CtlInfo ctl;
  std::uint32_t reserved0 = 0;
  std::uint32_t reserved1 = 0;
  Bytes hashih = Bytes(32, 0);
  BodyInfo body;
  ReservedArea area;
  std::optional<Bytes> gpppkg;  // None until a package is set or parsed
};

// Serialisation of each part, appended to out.
void serialise_version(const VersionInfo& v, Bytes& out);
void serialise_ctl(const CtlInfo& c, Bytes& out);
void serialise_body(const BodyInfo& b, Bytes& out);
void serialise_area(const ReservedArea& a, Bytes& out);
// The whole head; throws std::invalid_argument when a package is marked but gpppkg is absent.
Bytes serialise(const Head& h);

class FieldSink {
 public:
  virtual ~FieldSink() = default;
  virtual void on_int(Field f, std::uint64_t value) = 0;
  virtual void on_bytes(Field f, ByteView value) = 0;
};

struct BodyWidths {
  std::size_t reserve0_3 = 16, hashv = 32, ecdsasign = 64, pubkey = 64;
  std::size_t total() const { return 16 + reserve0_3 + hashv + ecdsasign + pubkey; }
};

// The current shape of the head being parsed into; each call may throw (a field of the target
// that cannot be serialised), which ends the parse at that step.
class HeadLayout {
 public:
  virtual ~HeadLayout() = default;
  virtual std::size_t version_len() = 0;
  virtual std::size_t hashih_len() = 0;
  virtual std::size_t body_len() = 0;
  virtual BodyWidths body_widths() = 0;
  virtual std::size_t area_len() = 0;
};

void parse_version(ByteView d, FieldSink& sink);
void parse_ctl(ByteView d, FieldSink& sink);
void parse_flag_word(ByteView d, FieldSink& sink);
void parse_body(ByteView d, const BodyWidths& w, FieldSink& sink);
void parse_area(ByteView d, FieldSink& sink);
// Walks the head in serialised order. A marked package must be present whole: fewer bytes than
// ReservedAreaSize after the head throw ShortRead and leave gpppkg alone. The package is never
// copied into a buffer sized from the (untrusted) size field: the sink gets a view of what exists.
void parse_head(ByteView d, HeadLayout& layout, FieldSink& sink);

// Fixed-shape helpers for a plain Head value (tests, fuzzing).
class FixedLayout : public HeadLayout {
 public:
  explicit FixedLayout(const Head& h) : h_(h) {}
  std::size_t version_len() override { return kVersionSize; }
  std::size_t hashih_len() override { return h_.hashih.size(); }
  std::size_t body_len() override { return body_widths().total(); }
  BodyWidths body_widths() override {
    return {h_.body.reserve0_3.size(), h_.body.hashv.size(), h_.body.ecdsasign.size(), h_.body.pubkey.size()};
  }
  std::size_t area_len() override { return kAreaSize; }

 private:
  const Head& h_;
};
// Stores parsed fields into a Head value.
class HeadSink : public FieldSink {
 public:
  explicit HeadSink(Head& h) : h_(h) {}
  void on_int(Field f, std::uint64_t v) override;
  void on_bytes(Field f, ByteView v) override;

 private:
  Head& h_;
};
// parse_head into h using h's own widths.
void parse_into(ByteView d, Head& h);

// Baud control word for an agent rate: 0 for 0, else bit 15 plus (rate / 100, truncated toward
// zero) cut to 15 bits. No clamping: callers log rates above kMaxAgentBaud.
constexpr std::int64_t kMaxAgentBaud = 3200000;
std::uint16_t baud_word(std::int64_t agbaud);

// Head-hash type code stored for the ghash selector: 1 -> 0xAA, 2 -> 0xDD, else 0xEE.
std::uint8_t hash_type_code(std::int64_t selector);

// Sets the hash type and the head hash: SHA-256 of the serialised head with hashih zeroed.
void update_hash_ih(Head& h, std::int64_t selector);

}  // namespace imagecore
