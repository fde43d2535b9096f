#pragma once
// What Morvane's fuzz targets share: a port that serves a buffer built from the input, a response
// host that unpacks what the reader hands it, and the repair of the answers' check sequences.
//
// A CRC-32 is never guessed by mutation, so a target may ask for the answers in its stream to be
// made right: a first run over the bytes notes where each answer read whole starts and ends, the
// check sequence of each is rewritten, and the real run reads the repaired bytes. The first run
// reads at least what the real one will (its checks always fail, so it retries as long as it
// can), and a repair touches only the 4 bytes an answer's reader took as its check sequence, so
// the answers keep their places.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mcore/port.hpp"
#include "morvane/frame.hpp"

namespace morvane_fuzz {

using Buf = std::vector<std::uint8_t>;

// The largest answer: the fixed part, a 64 KiB block and the check sequence.
constexpr std::size_t kLargestAnswer = 6 + 0x10000 + 4;

class StreamPort : public mcore::Port {
 public:
  explicit StreamPort(const Buf& b) : buf(b) {}
  const Buf& buf;
  std::size_t pos = 0;
  // Read number `short_read` (1-based, 0 = none) returns at most `short_keep` bytes: the line
  // went quiet in the middle of an answer.
  std::size_t reads = 0, short_read = 0, short_keep = 0;
  // What inWaiting reports: the bytes left, never more than `waiting_cap`.
  std::uint64_t waiting_cap = 0;
  std::size_t asked = 0;  // bytes asked for since the last reset_asked()
  std::vector<Buf> writes;
  std::optional<double> current = 2.0;
  // Offsets of the first read after each write: where an echo of what was written would lie.
  std::vector<std::pair<std::size_t, std::size_t>> echo_reads;

  std::size_t left() const { return buf.size() - pos; }
  void write(const std::uint8_t* p, std::size_t n) override {
    writes.emplace_back(p, p + n);
    wrote_ = true;
  }
  mcore::Chunk read(std::size_t want) override {
    ++reads;
    asked += want;
    std::size_t k = want < left() ? want : left();
    if (reads == short_read && short_keep < k) k = short_keep;
    if (wrote_) echo_reads.emplace_back(pos, k);
    wrote_ = false;
    auto b = std::make_shared<Buf>(buf.begin() + static_cast<std::ptrdiff_t>(pos),
                                   buf.begin() + static_cast<std::ptrdiff_t>(pos + k));
    pos += k;
    return mcore::Chunk{b->data(), b->size(), b};
  }
  std::uint64_t inWaiting() override { return left() < waiting_cap ? left() : waiting_cap; }
  void flush() override {}
  void flushInput() override {}  // dropping the rest would end every run at its first answer
  std::optional<double> timeout() override { return current; }
  void setTimeout(double s) override { current = s; }
  std::unique_ptr<SavedTimeout> saveTimeout() override { return std::make_unique<Saved>(*this); }

 private:
  struct Saved : SavedTimeout {
    explicit Saved(StreamPort& port) : p(port), v(port.current) {}
    void restore() override { p.current = v; }
    StreamPort& p;
    std::optional<double> v;
  };
  bool wrote_ = false;
};

// The response object: the fields of the fixed part, the data and the check sequence as read.
struct Host : morvane::ResponseIo {
  explicit Host(StreamPort& p) : port_(p) {}
  StreamPort& port_;
  morvane::RspFields r;
  std::uint8_t fix[6] = {};
  Buf data;
  bool have_data = false;
  std::uint32_t fcs = 0;
  std::size_t readfixlen = 0;

  void reset() {
    r = morvane::RspFields{};
    data.clear();
    have_data = false;
    fcs = 0;
    readfixlen = 0;
  }
  mcore::Port& port() override { return port_; }
  void sleep(double) override {}
  void log(morvane::Level, const std::string&) override {}
  void trace_time() override {}
  bool trace_cmd() override { return true; }
  void set_readfixlen(std::size_t n) override { readfixlen = n; }
  void unpack_fix(const mcore::Chunk& c) override {
    if (c.size < 6) std::abort();
    for (int i = 0; i < 6; ++i) fix[i] = c.data[i];
    r.command = fix[0];
    r.sequence = fix[1];
    r.cid = fix[2];
    r.ncid = fix[3];
    r.status = fix[4];
    r.lenth = fix[5];
  }
  void unpack_data(const mcore::Chunk& c) override {
    data.assign(c.data, c.data + c.size);
    have_data = true;
  }
  void unpack_fcs(const mcore::Chunk& c) override {
    if (c.size < 4) std::abort();
    fcs = c.data[0] | (c.data[1] << 8) | (c.data[2] << 16) | (static_cast<std::uint32_t>(c.data[3]) << 24);
  }
  void log_rsp_bytes() override {}
  // The fields as the check sees them, data included.
  morvane::RspFields fields() const {
    morvane::RspFields f = r;
    f.has_data = have_data;
    f.data = data.data();
    f.data_len = data.size();
    return f;
  }
  bool crc_right() const { return morvane::rsp_crc(fix, data.data(), data.size()) == fcs; }
};

// The check's side, over the host; the eFuse cell check answers as the input says.
struct Env : morvane::CheckIo {
  Env(Host& host, bool efuse_fails) : h(host), efuse_fails_(efuse_fails) {}
  Host& h;
  bool efuse_fails_;
  bool check_crc() override { return h.crc_right(); }
  bool is_likely_reset() override {
    return morvane::is_likely_reset(h.have_data, h.data.data(), h.data.size(), h.r.cid, h.r.ncid,
                                    morvane::k::kCIDV, morvane::k::kNCIDV)
               .result != 0;
  }
  void dump() override {}
  bool efuse_cell_failed() override { return efuse_fails_; }
  void log(morvane::Level, const std::string&) override {}
};

// Rewrites the check sequence of the answer held in buf[start, end) (its last 4 bytes).
inline void fix_answer(Buf& buf, std::size_t start, std::size_t end) {
  if (end < start + 10 || end > buf.size()) std::abort();
  const std::uint32_t c = morvane::rsp_crc(buf.data() + start, buf.data() + start + 6, end - start - 10);
  for (int i = 0; i < 4; ++i) buf[end - 4 + i] = static_cast<std::uint8_t>(c >> (8 * i));
}

}  // namespace morvane_fuzz
