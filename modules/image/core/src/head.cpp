/*
 * Serialises and parses the image head and its optional trailing package, and derives its control
 * words and hash. serialise writes the sections in a fixed order and appends the package only when
 * the reserved-area words mark one. parse_head walks the same order, taking widths from a
 * HeadLayout, and hands each field to a FieldSink as soon as it is read, so a ShortRead leaves the
 * sink holding everything before the failing read. HeadSink stores fields into a Head, and
 * update_hash_ih hashes the serialised head into hashih.
 */
#include "imagecore/head.hpp"

#include <stdexcept>

#include "mcore/sha256.hpp"

namespace imagecore {

const char* field_name(Field f) {
  switch (f) {
    case Field::version: return "version";
    case Field::identifier: return "identifier";
    case Field::date: return "date";
    case Field::oemreserve: return "oemreserve";
    case Field::imgnum: return "imgnum";
    case Field::hashtype: return "hashtype";
    case Field::loadtype: return "loadtype";
    case Field::baudratectrl: return "baudratectrl";
    case Field::reserved0: return "reserved0";
    case Field::reserved1: return "reserved1";
    case Field::hashih: return "hashih";
    case Field::imageid: return "imageid";
    case Field::burnaddr: return "burnaddr";
    case Field::loadaddr: return "loadaddr";
    case Field::imagesize: return "imagesize";
    case Field::reserve0_3: return "reserve0_3";
    case Field::hashv: return "hashv";
    case Field::ecdsasign: return "ecdsasign";
    case Field::pubkey: return "pubkey";
    case Field::ReservedAreaId: return "ReservedAreaId";
    case Field::ReservedAreaSize: return "ReservedAreaSize";
    case Field::Reserved0_1: return "Reserved0_1";
    case Field::gpppkg: return "gpppkg";
  }
  return "?";
}

// Splits off bit 0, bits 1 to 7 as a 7-bit value, and the three upper bytes; 0x12345679 gives
// pullup 1, bit7_2 0x3C, and bytes 0x56, 0x34, 0x12.
FlagParts unpack_flag_word(std::uint32_t w) {
  FlagParts p;
  p.pullup = w & 1;
  p.bit7_2 = (w & 0xFE) >> 1;
  p.byte1 = (w >> 8) & 0xFF;
  p.byte2 = (w >> 16) & 0xFF;
  p.byte3 = (w >> 24) & 0xFF;
  return p;
}

// Adds byte0 = (pullup & 1) + 2 * bit7_2 to the upper parts times 256, 65536 and 16777216, so an
// out-of-range part carries: bit7_2 128 gives 0x100, and bit7_2 -1 with byte1 1 gives 254.
// byte0_out receives byte0 even when a negative or over-32-bit total returns nullopt.
std::optional<std::uint32_t> pack_flag_word(const FlagParts& p, std::int64_t* byte0_out) {
  // Exact integer arithmetic (128-bit), as the parts are added, not masked into place.
  using Wide = __int128;
  Wide byte0 = Wide(p.pullup & 1) + (Wide(p.bit7_2) * 2);
  if (byte0_out) *byte0_out = static_cast<std::int64_t>(byte0);
  Wide word = byte0 + Wide(p.byte1) * 256 + Wide(p.byte2) * 65536 + Wide(p.byte3) * 16777216;
  if (word < 0 || word > Wide(0xFFFFFFFFu)) return std::nullopt;
  return static_cast<std::uint32_t>(word);
}

void serialise_version(const VersionInfo& v, Bytes& out) {
  put_u32(out, v.version);
  put_u32(out, v.identifier);
  put_u32(out, v.date);
  put_u32(out, v.oemreserve);
}

void serialise_ctl(const CtlInfo& c, Bytes& out) {
  put_u8(out, c.hashtype);
  put_u8(out, c.loadtype);
  put_u16(out, c.baudratectrl);
}

void serialise_body(const BodyInfo& b, Bytes& out) {
  put_u32(out, b.imageid);
  put_u32(out, b.burnaddr);
  put_u32(out, b.loadaddr);
  put_u32(out, b.imagesize);
  put_bytes(out, b.reserve0_3);
  put_bytes(out, b.hashv);
  put_bytes(out, b.ecdsasign);
  put_bytes(out, b.pubkey);
}

void serialise_area(const ReservedArea& a, Bytes& out) {
  put_u32(out, a.id);
  put_u32(out, a.size);
  put_u64(out, a.reserved0_1);
}

// Byte fields are written at whatever length they hold, with no padding; the reserve only spares
// reallocations.
Bytes serialise(const Head& h) {
  Bytes out;
  out.reserve(kHeadSize + (h.gpppkg ? h.gpppkg->size() : 0));
  serialise_version(h.ver, out);
  put_u32(out, h.imgnum);
  serialise_ctl(h.ctl, out);
  put_u32(out, h.reserved0);
  put_u32(out, h.reserved1);
  put_bytes(out, h.hashih);
  serialise_body(h.body, out);
  serialise_area(h.area, out);
  // The package goes out only when package_marked accepts the area words; a gpppkg that is present
  // while unmarked is left out.
  if (package_marked(h.area.id, h.area.size)) {
    if (!h.gpppkg) throw std::invalid_argument("a package is marked but gpppkg is None");
    put_bytes(out, *h.gpppkg);
  }
  return out;
}

void parse_version(ByteView d, FieldSink& s) {
  s.on_int(Field::version, read_u32(d, 0));
  s.on_int(Field::identifier, read_u32(d, 4));
  s.on_int(Field::date, read_u32(d, 8));
  s.on_int(Field::oemreserve, read_u32(d, 12));
}

void parse_ctl(ByteView d, FieldSink& s) {
  s.on_int(Field::hashtype, read_u8(d, 0));
  s.on_int(Field::loadtype, read_u8(d, 1));
  // byte 2 + 256 * byte 3, each byte checked on its own
  std::uint64_t lo = read_u8(d, 2);
  std::uint64_t hi = read_u8(d, 3);
  // Example: bytes 0x98 and 0xBA give 0x98 + 256 * 0xBA = 0xBA98.
  s.on_int(Field::baudratectrl, lo + 256 * hi);
}

void parse_flag_word(ByteView d, FieldSink& s) { s.on_int(Field::reserved0, read_u32(d, 0)); }

// The four integer reads throw ShortRead on a short view, but each byte field is clipped, so a
// short body delivers truncated or empty byte fields instead of failing, and the next integer read
// after the body throws.
void parse_body(ByteView d, const BodyWidths& w, FieldSink& s) {
  s.on_int(Field::imageid, read_u32(d, 0));
  s.on_int(Field::burnaddr, read_u32(d, 4));
  s.on_int(Field::loadaddr, read_u32(d, 8));
  s.on_int(Field::imagesize, read_u32(d, 12));
  std::size_t c = 16;
  s.on_bytes(Field::reserve0_3, d.clip(c, w.reserve0_3));
  c += w.reserve0_3;
  s.on_bytes(Field::hashv, d.clip(c, w.hashv));
  c += w.hashv;
  s.on_bytes(Field::ecdsasign, d.clip(c, w.ecdsasign));
  c += w.ecdsasign;
  s.on_bytes(Field::pubkey, d.clip(c, w.pubkey));
}

void parse_area(ByteView d, FieldSink& s) {
  s.on_int(Field::ReservedAreaId, read_u32(d, 0));
  s.on_int(Field::ReservedAreaSize, read_u32(d, 4));
  s.on_int(Field::Reserved0_1, read_u64(d, 8));
}

namespace {
// Forwards to the caller's sink and remembers the reserved-area words for the package step.
class AreaWatch : public FieldSink {
 public:
  explicit AreaWatch(FieldSink& inner) : inner_(inner) {}
  // Keeps the narrowed id and size for parse_head's package check, then forwards every field
  // unchanged.
  void on_int(Field f, std::uint64_t v) override {
    if (f == Field::ReservedAreaId) id = static_cast<std::uint32_t>(v);
    if (f == Field::ReservedAreaSize) size = static_cast<std::uint32_t>(v);
    inner_.on_int(f, v);
  }
  void on_bytes(Field f, ByteView v) override { inner_.on_bytes(f, v); }
  std::uint32_t id = 0, size = 0;

 private:
  FieldSink& inner_;
};

// Saturates instead of wrapping, so an oversized layout length pushes the cursor to SIZE_MAX; clip
// then yields an empty view and the next integer read throws ShortRead.
std::size_t add_clamped(std::size_t a, std::size_t b) {
  return (a > SIZE_MAX - b) ? SIZE_MAX : a + b;
}
}  // namespace

void parse_head(ByteView d, HeadLayout& layout, FieldSink& sink) {
  std::size_t c = 0;
  std::size_t n = layout.version_len();
  parse_version(d.clip(c, n), sink);
  c = add_clamped(c, n);
  sink.on_int(Field::imgnum, read_u32(d, c));
  c = add_clamped(c, 4);
  parse_ctl(d.clip(c, kCtlSize), sink);
  c = add_clamped(c, kCtlSize);
  parse_flag_word(d.clip(c, kFlagWordSize), sink);
  c = add_clamped(c, kFlagWordSize);
  sink.on_int(Field::reserved1, read_u32(d, c));
  c = add_clamped(c, 4);
  n = layout.hashih_len();
  sink.on_bytes(Field::hashih, d.clip(c, n));
  c = add_clamped(c, n);
  n = layout.body_len();
  BodyWidths w = layout.body_widths();
  parse_body(d.clip(c, n), w, sink);
  c = add_clamped(c, n);
  n = layout.area_len();
  AreaWatch area(sink);
  parse_area(d.clip(c, n), area);
  c = add_clamped(c, n);
  if (package_marked(area.id, area.size)) {
    // clip never allocates, so a huge declared size costs nothing; the length check throws before
    // the sink sees any package bytes, and bytes after the package are ignored.
    ByteView pkg = d.clip(c, area.size);
    if (pkg.size() < area.size)
      throw ShortRead("package of " + std::to_string(area.size) + " bytes but only " +
                      std::to_string(pkg.size()) + " follow the head");
    sink.on_bytes(Field::gpppkg, pkg);
  }
}

void HeadSink::on_int(Field f, std::uint64_t v) {
  auto u32 = static_cast<std::uint32_t>(v);
  switch (f) {
    case Field::version: h_.ver.version = u32; break;
    case Field::identifier: h_.ver.identifier = u32; break;
    case Field::date: h_.ver.date = u32; break;
    case Field::oemreserve: h_.ver.oemreserve = u32; break;
    case Field::imgnum: h_.imgnum = u32; break;
    case Field::hashtype: h_.ctl.hashtype = static_cast<std::uint8_t>(v); break;
    case Field::loadtype: h_.ctl.loadtype = static_cast<std::uint8_t>(v); break;
    case Field::baudratectrl: h_.ctl.baudratectrl = static_cast<std::uint16_t>(v); break;
    case Field::reserved0: h_.reserved0 = u32; break;
    case Field::reserved1: h_.reserved1 = u32; break;
    case Field::imageid: h_.body.imageid = u32; break;
    case Field::burnaddr: h_.body.burnaddr = u32; break;
    case Field::loadaddr: h_.body.loadaddr = u32; break;
    case Field::imagesize: h_.body.imagesize = u32; break;
    case Field::ReservedAreaId: h_.area.id = u32; break;
    case Field::ReservedAreaSize: h_.area.size = u32; break;
    case Field::Reserved0_1: h_.area.reserved0_1 = v; break;
    default: throw std::logic_error(std::string("not an integer field: ") + field_name(f));
  }
}

// Copies every view into the Head, so the Head no longer depends on the parsed buffer.
void HeadSink::on_bytes(Field f, ByteView v) {
  switch (f) {
    case Field::hashih: h_.hashih = v.copy(); break;
    case Field::reserve0_3: h_.body.reserve0_3 = v.copy(); break;
    case Field::hashv: h_.body.hashv = v.copy(); break;
    case Field::ecdsasign: h_.body.ecdsasign = v.copy(); break;
    case Field::pubkey: h_.body.pubkey = v.copy(); break;
    case Field::gpppkg: h_.gpppkg = v.copy(); break;
    default: throw std::logic_error(std::string("not a byte field: ") + field_name(f));
  }
}

// Fields are written into h as they are parsed, so after a ShortRead h keeps whatever was read
// before it.
void parse_into(ByteView d, Head& h) {
  FixedLayout layout(h);
  HeadSink sink(h);
  parse_head(d, layout, sink);
}

// Zero stays zero; otherwise it is rate / 100, keeping its low 15 bits, with bit 15 set. For
// example, 1500000 gives 15000 = 0x3A98 and so 0xBA98; -100 gives -1, whose conversion to unsigned
// sets all bits, so the result is 0xFFFF.
std::uint16_t baud_word(std::int64_t agbaud) {
  if (agbaud == 0) return 0;
  std::int64_t q = agbaud / 100;  // C++ division truncates toward zero
  return static_cast<std::uint16_t>((static_cast<std::uint64_t>(q) & 0x7FFF) + 0x8000);
}

std::uint8_t hash_type_code(std::int64_t selector) {
  if (selector == 1) return 0xAA;
  if (selector == 2) return 0xDD;
  return 0xEE;
}

// The slot is reset to 32 zero bytes and hashtype is set before serialising, so the digest covers
// the head with its final hashtype, an empty slot and any marked package; a second call therefore
// gives the same hashih.
void update_hash_ih(Head& h, std::int64_t selector) {
  h.hashih.assign(32, 0);
  h.ctl.hashtype = hash_type_code(selector);
  const Bytes bytes = serialise(h);
  const mcore::Digest d = mcore::sha256(bytes.data(), bytes.size());
  h.hashih.assign(d.begin(), d.end());
}

}  // namespace imagecore
