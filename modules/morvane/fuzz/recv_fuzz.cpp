// Feeds arbitrary bytes to the response reader and the response checks: the port returns the
// input in pieces whose sizes the input also chooses. Nothing may crash, every read must stay
// within the largest answer (6 + 65536 + 4 bytes), and the check must only look at what came.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mcore/port.hpp"
#include "morvane/frame.hpp"

using namespace morvane;

namespace {

// Serves the input: one control byte per read says how short that read falls (0 = full).
class FuzzPort : public mcore::Port {
 public:
  const std::uint8_t* p = nullptr;
  std::size_t n = 0;
  std::uint64_t waiting = 0;
  std::size_t total_asked = 0;

  void write(const std::uint8_t*, std::size_t) override {}
  mcore::Chunk read(std::size_t want) override {
    total_asked += want;
    if (total_asked > 6 + 0x10000 + 4) std::abort();
    auto b = std::make_shared<std::vector<std::uint8_t>>();
    if (n != 0) {
      const std::size_t cut = p[0] % 4 == 0 ? p[0] : 0;
      ++p;
      --n;
      std::size_t k = want < n ? want : n;
      if (cut && cut < k) k = cut;
      b->assign(p, p + k);
      p += k;
      n -= k;
    }
    return mcore::Chunk{b->data(), b->size(), b};
  }
  std::uint64_t inWaiting() override { return waiting; }
  void flush() override {}
  void flushInput() override {}
  std::optional<double> timeout() override { return 1.0; }
  void setTimeout(double) override {}
  std::unique_ptr<SavedTimeout> saveTimeout() override { return nullptr; }
};

struct Host : ResponseIo {
  FuzzPort port_;
  RspFields r;
  std::uint8_t fix[6] = {};
  std::vector<std::uint8_t> data;
  bool have_data = false;
  std::uint32_t fcs = 0;

  mcore::Port& port() override { return port_; }
  void sleep(double) override {}
  void log(Level, const std::string&) override {}
  void trace_time() override {}
  bool trace_cmd() override { return true; }
  void set_readfixlen(std::size_t) override {}
  void unpack_fix(const mcore::Chunk& c) override {
    if (c.size < 6) std::abort();
    for (int i = 0; i < 6; ++i) fix[i] = c.data[i];
    r.command = fix[0]; r.sequence = fix[1]; r.cid = fix[2]; r.ncid = fix[3]; r.status = fix[4];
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
};

struct Env : CheckIo {
  explicit Env(Host& host) : h(host) {}
  Host& h;
  bool check_crc() override { return rsp_crc(h.fix, h.data.data(), h.data.size()) == h.fcs; }
  bool is_likely_reset() override {
    return morvane::is_likely_reset(h.have_data, h.data.data(), h.data.size(), h.r.cid, h.r.ncid, k::kCIDV,
                                    k::kNCIDV).result != 0;
  }
  void dump() override {}
  bool efuse_cell_failed() override { return false; }
  void log(Level, const std::string&) override {}
};

const std::uint8_t kCommands[] = {0x10, 0x21, 0x22, 0x24, 0x31, 0x32, 0x42, 0x44, 0xAA};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  Host h;
  h.port_.p = data + 2;
  h.port_.n = size - 2;
  h.port_.waiting = data[1];
  const std::int64_t cmd = kCommands[data[0] % sizeof kCommands];
  RecvConsts kc;
  if (recv_response(h, cmd, kc) != Recv::Ok) return 0;
  RspFields r = h.r;
  r.has_data = true;
  r.data = h.data.data();
  r.data_len = h.data.size();
  Env e(h);
  (void)check_rsp(e, r, cmd, 0, CheckConsts{});
  return 0;
}
