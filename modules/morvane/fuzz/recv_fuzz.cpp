// One answer of the agent, read and checked as the exchange does.
//   byte 0: bits 0-3 the command, bit 6 the eFuse cell check fails, bit 7 the answer's check
//           sequence is made right (else the bytes are taken as they are);
//   byte 1: what the port reports waiting (the reset answer's length repair looks at it);
//   byte 2: the command's sequence;
//   byte 3: bits 0-1 which read falls short (0 none, 1 fixed part, 2 data, 3 check sequence),
//           bits 2-7 how many bytes it keeps;
//   the rest: the bytes on the line.
// Nothing may crash; the reader asks for no more than the largest answer, takes exactly the
// answer's bytes, and the check passes or refuses only what it must.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "stream_port.hpp"

using namespace morvane;
using namespace morvane_fuzz;

namespace {

const std::uint8_t kCommands[] = {k::kLpcFlashErase, k::kLpcMemRead,      k::kLpcMemWrite,
                                  k::kLpcFlhBlkRead, k::kLpcEFuseRead,    k::kLpcEFuseBurn,
                                  k::kLpcBurnOne,    k::kLpcGetBurnStatus, k::kLpcSysReset};

struct Run {
  Recv got;
  std::size_t start, end;  // the answer's bytes in the stream
};

Run Read(Host& h, StreamPort& port, std::int64_t cmd) {
  const RecvConsts kc;
  const std::size_t start = port.pos;
  port.asked = 0;
  const Recv got = recv_response(h, cmd, kc);
  if (port.asked > kLargestAnswer) std::abort();
  return {got, start, port.pos};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::int64_t cmd = kCommands[(data[0] & 0x0F) % sizeof kCommands];
  const bool efuse_fails = data[0] & 0x40, make_right = data[0] & 0x80;
  const std::int64_t seq = data[2];
  Buf buf(data + 4, data + size);

  auto setup = [&](StreamPort& port) {
    port.waiting_cap = data[1];
    port.short_read = data[3] & 3;
    port.short_keep = data[3] >> 2;
  };
  if (make_right) {
    StreamPort port(buf);
    setup(port);
    Host h(port);
    const Run layout = Read(h, port, cmd);
    if (layout.got == Recv::Ok) fix_answer(buf, layout.start, layout.end);
  }

  StreamPort port(buf);
  setup(port);
  Host h(port);
  const Run run = Read(h, port, cmd);
  if (run.got != Recv::Ok) {
    if (h.readfixlen > 6) std::abort();
    return 0;
  }
  // Read whole: the fixed part, the data and the check sequence, in the stream's order.
  const std::size_t n = h.data.size();
  if (run.end - run.start != 6 + n + 4 || std::memcmp(h.fix, buf.data() + run.start, 6) != 0) std::abort();
  if (n != 0 && std::memcmp(h.data.data(), buf.data() + run.start + 6, n) != 0) std::abort();
  if (cmd == k::kLpcFlhBlkRead && h.fix[4] == 0 && n != 0x10000) std::abort();
  if (cmd != k::kLpcFlhBlkRead && cmd != k::kLpcSysReset && n != h.fix[5]) std::abort();
  if (make_right && !h.crc_right()) std::abort();

  const RspFields r = h.fields();
  Env e(h, efuse_fails);
  const CheckConsts kc;
  const CheckResult res = check_rsp(e, r, cmd, seq, kc);
  const bool crc = h.crc_right();
  const bool reset_pass = !crc && cmd == k::kLpcSysReset && e.is_likely_reset();
  if ((res.check == Check::CrcCheckError) != (!crc && !reset_pass)) std::abort();
  if (res.nack_code_set != (res.check == Check::Nack && r.lenth == 4 && n == 4)) std::abort();
  if (res.nack_code_set) {
    std::uint32_t code;
    std::memcpy(&code, h.data.data(), 4);  // little-endian host
    if (res.nack_code != code) std::abort();
  }
  switch (res.check) {
    case Check::Ok:
      if (reset_pass) break;
      if (r.command != cmd || r.sequence != seq || r.cid != kc.cidv || r.ncid != kc.ncidv) std::abort();
      if (r.lenth > kc.max_rsp_data_len || r.status == kc.nack) std::abort();
      if (cmd == k::kLpcGetBurnStatus && r.lenth != 4) std::abort();
      if (cmd == k::kLpcEFuseRead && (r.lenth != kc.efuse_len || efuse_fails)) std::abort();
      break;
    case Check::Nack:
      if (r.status != kc.nack || r.command != cmd || r.sequence != seq) std::abort();
      break;
    case Check::SequenceCheckError:
      if (r.sequence == seq || r.command != cmd) std::abort();
      break;
    case Check::CommandIDError:
      if (r.cid == kc.cidv && r.ncid == kc.ncidv) std::abort();
      break;
    case Check::EFuseCellFailed:
      if (cmd != k::kLpcEFuseRead || !efuse_fails || r.status == kc.nack) std::abort();
      break;
    case Check::CommandMissMatchErr:
      if (r.command == cmd) std::abort();
      break;
    default:
      break;
  }
  return 0;
}
