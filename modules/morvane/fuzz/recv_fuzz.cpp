// Feeds arbitrary bytes to the response reader and the response checks: the port returns the
// input in pieces whose sizes the input also chooses. Nothing may crash, every read must stay
// within the largest answer (6 + 65536 + 4 bytes), and the check must only look at what came.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "morvane/frame.hpp"

using namespace morvane;

namespace {

struct Chunk {
  std::vector<std::uint8_t> b;
  std::size_t size() const { return b.size(); }
  const std::uint8_t* data() const { return b.data(); }
};

struct Host {
  const std::uint8_t* p = nullptr;
  std::size_t n = 0;
  std::uint64_t waiting = 0;
  std::size_t total_asked = 0;
  RspFields r;
  std::uint8_t fix[6] = {};
  Chunk data_chunk;
  bool have_data = false;
  std::uint32_t fcs = 0;

  Chunk read(std::size_t want) {
    total_asked += want;
    if (total_asked > 6 + 0x10000 + 4) std::abort();
    Chunk c;
    if (n == 0) return c;
    // One control byte: how short this read falls (0 = full).
    const std::size_t cut = p[0] % 4 == 0 ? p[0] : 0;
    ++p;
    --n;
    std::size_t k = want < n ? want : n;
    if (cut && cut < k) k = cut;
    c.b.assign(p, p + k);
    p += k;
    n -= k;
    return c;
  }
  std::uint64_t in_waiting() { return waiting; }
  void sleep(double) {}
  void log(Level, const std::string&) {}
  void trace_time() {}
  bool trace_cmd() { return true; }
  void set_readfixlen(std::size_t) {}
  void unpack_fix(const Chunk& c) {
    for (int i = 0; i < 6; ++i) fix[i] = c.b.at(i);
    r.command = fix[0]; r.sequence = fix[1]; r.cid = fix[2]; r.ncid = fix[3]; r.status = fix[4];
    r.lenth = fix[5];
  }
  void unpack_data(Chunk& c) {
    data_chunk = c;
    have_data = true;
  }
  void unpack_fcs(const Chunk& c) {
    fcs = c.b.at(0) | (c.b.at(1) << 8) | (c.b.at(2) << 16) | (static_cast<std::uint32_t>(c.b.at(3)) << 24);
  }
  void log_rsp_bytes() {}
};

struct Env {
  Host& h;
  bool check_crc() {
    return rsp_crc(h.fix, h.data_chunk.data(), h.data_chunk.size()) == h.fcs;
  }
  bool is_likely_reset() {
    return morvane::is_likely_reset(h.have_data, h.data_chunk.data(), h.data_chunk.size(), h.r.cid, h.r.ncid,
                           k::kCIDV, k::kNCIDV).result != 0;
  }
  void dump() {}
  bool efuse_cell_failed() { return false; }
  void log(Level, const std::string&) {}
};

const std::uint8_t kCommands[] = {0x10, 0x21, 0x22, 0x24, 0x31, 0x32, 0x42, 0x44, 0xAA};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  Host h;
  h.p = data + 2;
  h.n = size - 2;
  h.waiting = data[1];
  const std::int64_t cmd = kCommands[data[0] % sizeof kCommands];
  RecvConsts kc;
  if (recv_response(h, cmd, kc) != Recv::Ok) return 0;
  RspFields r = h.r;
  r.has_data = true;
  r.data = h.data_chunk.data();
  r.data_len = h.data_chunk.size();
  Env e{h};
  (void)check_rsp(e, r, cmd, 0, CheckConsts{});
  return 0;
}
