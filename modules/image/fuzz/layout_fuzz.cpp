// Head parsing into a head whose byte fields have the widths the input gives them, as a head
// object of the module may have (its byte fields can be set to any length, and reading a field's
// width may raise, which ends the parse at that step).
//   bytes 0-9: the widths of hashih, reserve0_3, hashv, ecdsasign and pubkey (16 bits each);
//   byte 10: which call of the layout raises (1-5; anything else: none);
//   the rest: the head's bytes, copied into an exactly sized heap block so ASan sees an overrun.
// Fields arrive once each, in the order they lie in the bytes, each where the widths put it; a
// parse that ends early does so only for a raise of the layout or for bytes that are too few; a
// parse that completes rebuilds the bytes it read, and a head value of those widths parsed from
// them serialises back to them.
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "imagecore/head.hpp"

using namespace imagecore;

namespace {

struct LayoutRaised : std::runtime_error {
  LayoutRaised() : std::runtime_error("layout") {}
};

struct Widths {
  std::size_t hashih;
  BodyWidths body;
};

class InputLayout : public HeadLayout {
 public:
  InputLayout(const Widths& w, int raise_at) : w_(w), raise_at_(raise_at) {}
  std::size_t version_len() override { return step(kVersionSize); }
  std::size_t hashih_len() override { return step(w_.hashih); }
  std::size_t body_len() override { return step(w_.body.total()); }
  BodyWidths body_widths() override {
    step(0);
    return w_.body;
  }
  std::size_t area_len() override { return step(kAreaSize); }

 private:
  std::size_t step(std::size_t v) {
    if (++calls_ == raise_at_) throw LayoutRaised();
    return v;
  }
  Widths w_;
  int raise_at_;
  int calls_ = 0;
};

// Rebuilds the bytes from the fields as they arrive and checks their order and places.
class Rebuild : public FieldSink {
 public:
  explicit Rebuild(ByteView in) : in_(in) {}
  Bytes out;
  int last = -1;
  std::size_t pkg = 0;

  void on_int(Field f, std::uint64_t v) override {
    next(f);
    switch (f) {
      case Field::hashtype:
      case Field::loadtype: put_u8(out, static_cast<std::uint8_t>(v)); break;
      case Field::baudratectrl: put_u16(out, static_cast<std::uint16_t>(v)); break;
      case Field::Reserved0_1: put_u64(out, v); break;
      default:
        if (v > 0xFFFFFFFFu) __builtin_trap();
        put_u32(out, static_cast<std::uint32_t>(v));
    }
  }
  void on_bytes(Field f, ByteView v) override {
    next(f);
    // A view of the input itself, at the place the fields before it end.
    if (v.size() != 0 && v.data() != in_.data() + out.size()) __builtin_trap();
    if (out.size() + v.size() > in_.size()) __builtin_trap();
    if (f == Field::gpppkg) pkg = v.size();
    put_bytes(out, v);
  }

 private:
  void next(Field f) {
    if (static_cast<int>(f) <= last) __builtin_trap();
    last = static_cast<int>(f);
  }
  ByteView in_;
};

std::size_t U16(const std::uint8_t* p) { return p[0] | (static_cast<std::size_t>(p[1]) << 8); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 11) return 0;
  const Widths w{U16(data), {U16(data + 2), U16(data + 4), U16(data + 6), U16(data + 8)}};
  const int raise_at = data[10];
  const std::size_t n = size - 11;
  std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[n ? n : 1]);
  if (n) std::memcpy(copy.get(), data + 11, n);
  const ByteView view(copy.get(), n);
  const std::size_t head_len = kVersionSize + 4 + kCtlSize + kFlagWordSize + 4 + w.hashih + w.body.total() + kAreaSize;

  InputLayout layout(w, raise_at);
  Rebuild sink(view);
  try {
    parse_head(view, layout, sink);
  } catch (const LayoutRaised&) {
    if (raise_at < 1 || raise_at > 5) __builtin_trap();
    return 0;
  } catch (const ShortRead&) {
    // Too few bytes for the head, or for the package it announces.
    if (n >= head_len && sink.last != static_cast<int>(Field::Reserved0_1)) __builtin_trap();
    return 0;
  }
  if (raise_at >= 1 && raise_at <= 5) __builtin_trap();
  if (n < head_len || sink.out.size() != head_len + sink.pkg) __builtin_trap();
  if (std::memcmp(sink.out.data(), copy.get(), sink.out.size()) != 0) __builtin_trap();

  // A head value of these widths parses the same bytes and serialises back to them.
  Head h;
  h.hashih.assign(w.hashih, 0);
  h.body.reserve0_3.assign(w.body.reserve0_3, 0);
  h.body.hashv.assign(w.body.hashv, 0);
  h.body.ecdsasign.assign(w.body.ecdsasign, 0);
  h.body.pubkey.assign(w.body.pubkey, 0);
  parse_into(view, h);
  const Bytes out = serialise(h);
  if (out != sink.out) __builtin_trap();
  return 0;
}
