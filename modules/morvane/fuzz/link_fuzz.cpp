// The link synchronisation and the retrying exchange of one command over arbitrary bytes.
//   byte 0: bits 0-3 the command, bit 4 the protocol test mode (corrupted frames on chosen
//           attempts), bit 6 the eFuse cell check fails, bit 7 the stream is made right: the
//           echo of one synchronisation attempt is the preamble and every answer read whole has
//           a right check sequence;
//   byte 1: bits 0-2 the synchronisation attempts less one, bits 3-7 which echo is made right;
//   byte 2: the command's sequence;
//   byte 3: what the port reports waiting at most;
//   byte 4: how many of the following bytes answer the synchronisation;
//   the rest: the answers to the exchange.
// Nothing may crash. The synchronisation succeeds only on an echo of the preamble, sends nothing
// else and puts the port's time-out back. The exchange makes at most five attempts, each one
// frame with its fields right except what the test mode corrupts on that attempt, keeps the
// sequence through its retries and advances it once; it succeeds only on an answer the check
// passed, and stops early only on a NACK whose code is not one it retries, or on silence.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mcore/crc.hpp"
#include "morvane/manage.hpp"
#include "stream_port.hpp"

using namespace morvane;
using namespace morvane_fuzz;

namespace {

const std::uint8_t kCommands[] = {k::kLpcFlashErase, k::kLpcMemRead,      k::kLpcMemWrite,
                                  k::kLpcFlhBlkRead, k::kLpcEFuseRead,    k::kLpcEFuseBurn,
                                  k::kLpcBurnOne,    k::kLpcGetBurnStatus, k::kLpcSysReset,
                                  k::kLpcKeepAlive};

// Result codes as the exchange hands them on; the NACK status is 1.
enum Code : std::int64_t {
  kNack = 1, kCrcCheckError = 2, kCommandIDError = 3, kLenCrcCheckError = 4, kOther = 5,
  kTimeout = 0x20, kCmdPara = 0x21, kMaxCnt = 0x22,
};

struct Sync : SyncIo {
  explicit Sync(StreamPort& p) : port_(p) {}
  StreamPort& port_;
  mcore::Port& port() override { return port_; }
  void log(Level, const std::string&) override {}
  void trace(const std::string&) override {}
  void trace_time() override {}
  bool preamble_trace() override { return true; }
  bool trace_send() override { return true; }
  bool trace_rsp() override { return true; }
  void sleep(double) override {}
};

// The exchange over the port: the command frame as the binding sends it, the answer read and
// checked by the frame layer. `layout` makes every check fail, for the first run that notes
// where the answers lie.
struct Exchange : ExchangeIo {
  Exchange(StreamPort& p, std::uint8_t cmd, std::int64_t seq, bool test_mode, bool efuse_fails, bool layout)
      : port_(p), host(p), cmd_(cmd), cur_seq(seq), test_mode_(test_mode), efuse_fails_(efuse_fails),
        layout_(layout) {}
  StreamPort& port_;
  Host host;
  std::uint8_t cmd_;
  std::int64_t cur_seq, cmd_seq = -1;
  bool test_mode_, efuse_fails_, layout_;
  int err_count = -1, attempts = 0, advanced = 0, dld_taken = 0;
  bool wrong_crc_read = false;
  std::int64_t last_check = -1;
  std::uint32_t nack_code_ = 0;
  std::vector<std::pair<std::size_t, std::size_t>> answers;  // stream spans of answers read whole

  bool trace_cmd() override { return true; }
  void log(Level, const std::string&) override {}
  void sleep(double) override {}
  void cmd_dump_fix() override {}
  void rsp_reset() override {
    host.reset();
    nack_code_ = 0;
    last_check = -1;
  }
  void flush_input() override { port_.flushInput(); }
  void set_err_count(int n) override {
    // One attempt per count, counted from 0.
    if (n != attempts) std::abort();
    err_count = n;
  }
  void update_sequence() override { cmd_seq = cur_seq; }
  void send() override {
    ++attempts;
    static const std::uint8_t payload[4] = {0x00, 0x00, 0x10, 0x00};
    Bytes msg = frame_head(cmd_, static_cast<std::uint8_t>(cmd_seq), k::kCIDV, k::kNCIDV, sizeof payload);
    msg.insert(msg.end(), payload, payload + sizeof payload);
    const Attempt a{test_mode_, err_count, cmd_ == k::kLpcBurnOne};
    const int row = abnormal_case(msg, a, k::kCIDV);
    std::uint32_t fcs = frame_fcs(msg.data(), msg.size());
    const int fcs_row = abnormal_fcs_row(a);
    if (fcs_row) fcs = abnormal_fcs_value(fcs);
    put_u32(msg, fcs);
    port_.write(msg.data(), msg.size());

    // What went out: the fields, and exactly the damage this attempt asks for.
    const bool bad_id = row == 1 || row == 5, bad_len = row == 2 || row == 6;
    if (msg[0] != cmd_ || msg[1] != static_cast<std::uint8_t>(cmd_seq) || msg[3] != k::kNCIDV) std::abort();
    if ((msg[2] != k::kCIDV) != bad_id) std::abort();
    if ((crc8(msg.data() + 4, 3) != msg[7]) != bad_len) std::abort();
    if (msg.size() != (bad_len ? 12u : 16u)) std::abort();
    const std::uint32_t sent_fcs = static_cast<std::uint32_t>(msg[msg.size() - 4]) |
                                   (static_cast<std::uint32_t>(msg[msg.size() - 3]) << 8) |
                                   (static_cast<std::uint32_t>(msg[msg.size() - 2]) << 16) |
                                   (static_cast<std::uint32_t>(msg[msg.size() - 1]) << 24);
    if ((sent_fcs != frame_fcs(msg.data(), msg.size() - 4)) != (fcs_row != 0)) std::abort();
  }
  std::int64_t recv() override {
    const std::size_t start = port_.pos;
    port_.asked = 0;
    const Recv got = recv_response(host, cmd_, RecvConsts{});
    if (port_.asked > kLargestAnswer) std::abort();
    if (got == Recv::Ok) {
      answers.emplace_back(start, port_.pos);
      if (!host.crc_right()) wrong_crc_read = true;
    }
    return got == Recv::Ok ? 0 : got == Recv::CmdPara ? kCmdPara : kTimeout;
  }
  std::int64_t readfixlen() override { return static_cast<std::int64_t>(host.readfixlen); }
  std::int64_t check() override {
    if (layout_) return last_check = kOther;
    Env e(host, efuse_fails_);
    const CheckResult res = check_rsp(e, host.fields(), cmd_, cmd_seq, CheckConsts{});
    if (res.nack_code_set) nack_code_ = res.nack_code;
    switch (res.check) {
      case Check::Ok: last_check = 0; break;
      case Check::Nack: last_check = kNack; break;
      case Check::CrcCheckError: last_check = kCrcCheckError; break;
      case Check::CommandIDError: last_check = kCommandIDError; break;
      default: last_check = kOther; break;
    }
    return last_check;
  }
  bool nack_retried() override {
    return nack_code_ == kCrcCheckError || nack_code_ == kCommandIDError || nack_code_ == kLenCrcCheckError;
  }
  std::int64_t nack_code() override { return nack_code_; }
  bool is_burn_status() override { return cmd_ == k::kLpcGetBurnStatus; }
  bool is_block_read() override { return cmd_ == k::kLpcFlhBlkRead; }
  void take_dld_status() override {
    if (last_check != 0 || host.data.size() < 4) std::abort();
    ++dld_taken;
  }
  void advance_sequence() override {
    ++advanced;
    cur_seq = (cur_seq + 1) & 0xFF;
  }
  std::int64_t nack() override { return kNack; }
  std::int64_t msg_max_cnt_err() override { return kMaxCnt; }
};

bool IsPreamble(const std::uint8_t* p) { return std::memcmp(p, kPreamble, 4) == 0; }

void Synchronise(Buf& buf, std::int64_t max_err, std::size_t fix_echo, std::uint64_t waiting, bool make_right) {
  if (make_right) {
    StreamPort port(buf);
    port.waiting_cap = waiting;
    Sync io(port);
    (void)sync_link(io, max_err);
    // The chosen echo read whole becomes the preamble; the attempts before it stay as they were.
    if (!port.echo_reads.empty()) {
      const auto& e = port.echo_reads[fix_echo % port.echo_reads.size()];
      if (e.second == 4) std::memcpy(buf.data() + e.first, kPreamble, 4);
    }
  }
  StreamPort port(buf);
  port.waiting_cap = waiting;
  port.current = 3.0;
  Sync io(port);
  const bool ok = sync_link(io, max_err);
  if (port.current != 3.0) std::abort();
  // Two preambles per attempt, nothing else, and no more attempts than allowed.
  if (port.writes.size() % 2 != 0 || port.writes.size() > 2 * static_cast<std::size_t>(max_err)) std::abort();
  for (const Buf& w : port.writes)
    if (w.size() != 4 || !IsPreamble(w.data())) std::abort();
  if (ok != (!port.echo_reads.empty() && port.echo_reads.back().second == 4 &&
             IsPreamble(buf.data() + port.echo_reads.back().first)))
    std::abort();
  if (!ok && port.writes.size() != 2 * static_cast<std::size_t>(max_err)) std::abort();
}

void Exchange1(Buf& buf, std::uint8_t cmd, std::int64_t seq, bool test_mode, bool efuse_fails,
               std::uint64_t waiting, bool make_right) {
  if (make_right) {
    StreamPort port(buf);
    port.waiting_cap = waiting;
    Exchange e(port, cmd, seq, test_mode, efuse_fails, true);
    (void)msg_process(e);
    for (const auto& a : e.answers) fix_answer(buf, a.first, a.second);
  }
  StreamPort port(buf);
  port.waiting_cap = waiting;
  Exchange e(port, cmd, seq, test_mode, efuse_fails, false);
  const std::int64_t ret = msg_process(e);
  if (e.attempts < 1 || e.attempts > 5 || e.advanced != 1 || e.cur_seq != ((seq + 1) & 0xFF)) std::abort();
  if (static_cast<int>(port.writes.size()) != e.attempts) std::abort();
  if (e.dld_taken != (ret == 0 && cmd == k::kLpcGetBurnStatus ? 1 : 0)) std::abort();
  if (make_right && e.wrong_crc_read) std::abort();
  if (ret == 0) {
    if (e.last_check != 0) std::abort();
  } else if (ret == 1) {
    if (e.last_check != kNack || e.nack_retried()) std::abort();
  } else if (ret == kMaxCnt) {
    if (e.attempts != 5) std::abort();
  } else if (ret == kTimeout || ret == kCmdPara) {
    // Silence three times: the exchange gives up before its five attempts.
    if (e.readfixlen() != 0) std::abort();
  } else {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  const std::uint8_t cmd = kCommands[(data[0] & 0x0F) % sizeof kCommands];
  const bool test_mode = data[0] & 0x10, efuse_fails = data[0] & 0x40, make_right = data[0] & 0x80;
  const std::int64_t max_err = (data[1] & 7) + 1;
  const std::size_t fix_echo = data[1] >> 3;
  const std::int64_t seq = data[2];
  const std::uint64_t waiting = data[3];
  const std::size_t sync_len = data[4] < size - 5 ? data[4] : size - 5;
  Buf sync(data + 5, data + 5 + sync_len);
  Buf answers(data + 5 + sync_len, data + size);
  Synchronise(sync, max_err, fix_echo, waiting, make_right);
  Exchange1(answers, cmd, seq, test_mode, efuse_fails, waiting, make_right);
  return 0;
}
