// Download's frames in both directions over arbitrary bytes.
//   byte 0: bit 0 CRC mode, bit 1 test gate, bits 2-3 the attempt number, bit 4 short reads;
//   byte 1: the command; byte 2: its sequence; the rest: the target's bytes and the command's data.
// The target's side: responses read from a port that serves the rest (in pieces the input may
// cut), each one read whole gives back exactly the bytes it took, its check passes only what it
// must, and the preamble takes the same bytes without leaving the port's time-out changed.
// The host's side: a command frame holds its fields, its length word and its check sequence; a
// response built from fields reads back as those fields.
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dldcore/engine.hpp"
#include "dldcore/frame.hpp"
#include "mcore/crc.hpp"

using namespace dld;

namespace {

// Serves the input; with `cut`, one control byte before each read says how short it falls.
class StreamPort : public mcore::Port {
 public:
  StreamPort(const uint8_t* p, size_t n, bool cut) : p_(p), n_(n), cut_(cut) {}
  std::vector<uint8_t> served;
  size_t writes = 0;
  std::vector<uint8_t> firstWrite;
  bool allWritesSame = true;
  std::optional<double> current = 2.0;

  void write(const uint8_t* p, size_t n) override {
    std::vector<uint8_t> w(p, p + n);
    if (writes++ == 0) firstWrite = w;
    else if (w != firstWrite) allWritesSame = false;
  }
  mcore::Chunk read(size_t want) override {
    auto b = std::make_shared<std::vector<uint8_t>>();
    size_t k = want < n_ ? want : n_;
    if (cut_ && n_ != 0) {
      const size_t most = p_[0];
      ++p_;
      --n_;
      k = want < n_ ? want : n_;
      if (most < k) k = most;
    }
    b->assign(p_, p_ + k);
    served.insert(served.end(), p_, p_ + k);
    p_ += k;
    n_ -= k;
    return mcore::Chunk{b->data(), b->size(), b};
  }
  size_t left() const { return n_; }
  std::uint64_t inWaiting() override { return n_; }
  void flush() override {}
  void flushInput() override {}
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
  const uint8_t* p_;
  size_t n_;
  bool cut_;
};

struct Reader : ResponseIo {
  Reader(StreamPort& port, bool crc) : port_(port), crc_(crc) {}
  StreamPort& port_;
  bool crc_;
  size_t fixLen = 99;
  uint8_t fix[6] = {};
  bool haveFix = false, haveData = false, haveFcs = false;
  std::vector<uint8_t> data;
  uint32_t fcs = 0;

  Codes codes() override { return {}; }
  void log(Level, const std::string&) override {}
  bool traceCmd() override { return true; }
  mcore::Port& port() override { return port_; }
  bool crcMode() override { return crc_; }
  void setReadFixLen(size_t n) override { fixLen = n; }
  void unpackFix(const uint8_t f[6]) override {
    std::memcpy(fix, f, 6);
    haveFix = true;
  }
  void setFcs(uint32_t v) override {
    fcs = v;
    haveFcs = true;
  }
  void setData(const mcore::Chunk& c) override {
    data.assign(c.data, c.data + c.size);
    haveData = true;
  }
  void logFrame() override {}
};

struct Check : CheckIo {
  void logError(const std::string&) override {}
  void dump() override {}
};

struct Preamble : PreambleIo {
  explicit Preamble(StreamPort& port) : port_(port) {}
  StreamPort& port_;
  Codes codes() override { return {}; }
  long long tracePreambleDisable() override { return 0; }
  long long traceSendData() override { return 1; }
  long long traceRspData() override { return 1; }
  void trace(const std::string&) override {}
  void traceTime() override {}
  void printLine(const std::string&) override {}
  void log(Level, const std::string&) override {}
  mcore::Port& port() override { return port_; }
};

const unsigned kCommands[] = {kGetVersionCmd, kSelImageCmd, kVerifyImageCmd, kDataHeadCmd,
                              kDownloadDataCmd, kDoneCmd, kDisconnectCmd};

// The target's responses, one after another until the bytes run out.
void Responses(const uint8_t* p, size_t n, bool crc, bool cut, unsigned cmd, unsigned seq) {
  const Codes c;
  StreamPort port(p, n, cut);
  for (int i = 0; i < 64 && port.left() != 0; ++i) {
    Reader rd(port, crc);
    const size_t start = port.served.size();
    const long long ret = readResponse(rd);
    const std::vector<uint8_t> took(port.served.begin() + static_cast<long>(start), port.served.end());
    if (ret != 0) {
      if (ret != c.UartReadWriteTimeOutErr && ret != c.DownloadBreakError) __builtin_trap();
      if (rd.fixLen > kRspFixLen) __builtin_trap();
      if (ret == c.DownloadBreakError && !isGlobalReset(took.data(), took.size())) __builtin_trap();
      continue;
    }
    if (!rd.haveFix || !rd.haveData || !rd.haveFcs || rd.fixLen != kRspFixLen) __builtin_trap();
    if (rd.data.size() != rd.fix[5]) __builtin_trap();
    RspFields r;
    r.command = rd.fix[0];
    r.sequence = rd.fix[1];
    r.cid = rd.fix[2];
    r.ncid = rd.fix[3];
    r.status = rd.fix[4];
    r.lenth = rd.fix[5];
    r.hasData = true;
    r.data = rd.data;
    r.fcs = rd.fcs;
    r.step = crc ? 1 : 0;
    // Read whole, the response is the bytes it took.
    if (rspBytes(r) != took) __builtin_trap();
    const bool crcGood = !crc || mcore::crc32(took.data(), took.size() - kRspCrcLen) == r.fcs;
    if (crcFailure(r).has_value() == crcGood) __builtin_trap();
    Check io;
    const long long verdict = checkResponse(io, r, cmd, seq, c);
    if (verdict == 0) {
      if (!crcGood || r.command != cmd || r.cid != kCIDV || r.ncid != kNCIDV) __builtin_trap();
      if (r.lenth > kMaxRspDataLen || r.status == kNACK) __builtin_trap();
      if (r.command == kDataHeadCmd && r.data.size() < 4) __builtin_trap();
      if (r.command == kGetVersionCmd && r.data.size() != 12) __builtin_trap();
      if (r.command == kSelImageCmd && r.data.size() != 4) __builtin_trap();
      const unsigned wantSeq = cmd == kDownloadDataCmd ? (seq + 1) & 0xFF : seq;
      if (r.sequence != wantSeq) __builtin_trap();
    }
    const long long done = checkDoneResponse(r, c);
    if (done == 0 && (r.command != kDoneCmd || r.cid != kLPCCIDV || r.ncid != kLPCNCIDV)) __builtin_trap();
  }

  // The preamble on the same bytes: its own answers, the time-out put back, only its word sent.
  for (const bool firstStage : {true, false}) {
    StreamPort pre(p, n, cut);
    Preamble io(pre);
    const long long ret = runIdleProcess(io, firstStage, 3);
    if (ret != 0 && ret != c.DownloadBreakError && ret != kPreambleNoRspErr) __builtin_trap();
    if (pre.current != 2.0 || !pre.allWritesSame || pre.firstWrite.size() != 4) __builtin_trap();
    if (getLe32(pre.firstWrite.data(), 4) != (firstStage ? kIdleWordFirstStage : kIdleWordCrc)) __builtin_trap();
  }
}

// A command frame as the host sends it.
void Command(unsigned cmd, unsigned seq, const uint8_t* p, size_t n, bool crc, bool gate, long long errCount) {
  CmdFields f;
  f.command = cmd;
  f.sequence = seq;
  f.lenth = n >= 4 ? getLe32(p, 4) : n;
  f.hasData = n != 0;
  f.data = p;
  f.dataLen = n;
  const EncodedCmd e = encodeCommand(f, crc ? 1 : 0, gate, errCount);
  const std::vector<uint8_t>& b = e.bytes;
  if (!crc) {
    if (!e.hookLogs.empty()) __builtin_trap();
    const size_t want = 8 + n + (cmd == kDownloadDataCmd ? 4 : 0);
    if (b.size() != want || b[0] != cmd || b[1] != seq || b[2] != kCIDV || b[3] != kNCIDV) __builtin_trap();
    if (getLe32(b.data() + 4, 4) != static_cast<uint32_t>(f.lenth)) __builtin_trap();
    if (n != 0 && std::memcmp(b.data() + 8, p, n) != 0) __builtin_trap();
    uint32_t sum = 0;
    for (size_t i = 0; i < 8; ++i) sum += b[i];
    if (cmd == kDownloadDataCmd) {
      for (size_t i = 0; i < n; ++i) sum += p[i];
      if (getLe32(b.data() + b.size() - 4, 4) != sum) __builtin_trap();
    }
    if (e.fcs != sum) __builtin_trap();
    return;
  }
  const bool idHook = gate && errCount == 0, lenHook = gate && errCount == 1,
             fcsHook = gate && errCount == 2 && cmd == kDownloadDataCmd;
  // The damaged length CRC goes out without the payload.
  const size_t sent = lenHook ? 0 : n;
  if (b.size() != 12 + sent || b[0] != cmd || b[1] != seq || b[3] != kNCIDV) __builtin_trap();
  if (sent != 0 && std::memcmp(b.data() + 8, p, sent) != 0) __builtin_trap();
  const uint32_t fcs = getLe32(b.data() + b.size() - 4, 4);
  if (fcs != e.fcs) __builtin_trap();
  if (e.hookLogs.size() != static_cast<size_t>(idHook + lenHook + fcsHook)) __builtin_trap();
  if ((b[2] != kCIDV) != idHook) __builtin_trap();
  const uint32_t lenWord = getLe32(b.data() + 4, 4);
  if ((lenWord & 0xFFFFFF) != (f.lenth & 0xFFFFFF)) __builtin_trap();
  if ((lenWord >> 24 != mcore::crc8_maxim(b.data() + 4, 3)) != lenHook) __builtin_trap();
  // The check sequence takes the length CRC as 0, so a damaged length CRC keeps it valid.
  if ((mcore::crc32_len_crc_as_zero(b.data(), b.size() - 4) != fcs) != fcsHook) __builtin_trap();
}

// A response built from fields reads back as those fields.
void ResponseRoundTrip(unsigned cmd, unsigned seq, const uint8_t* p, size_t n, bool crc) {
  if (n < 2) return;
  RspFields r;
  r.command = cmd;
  r.sequence = seq;
  r.cid = p[0] & 1 ? kCIDV : p[0];
  r.ncid = p[0] & 1 ? kNCIDV : p[1];
  r.status = p[1];
  r.lenth = n - 2 > 255 ? 255 : n - 2;
  r.hasData = true;
  r.data.assign(p + 2, p + 2 + r.lenth);
  r.step = crc ? 1 : 0;
  if (crc) {
    RspFields noFcs = r;
    noFcs.step = 0;
    const std::vector<uint8_t> body = rspBytes(noFcs);
    r.fcs = mcore::crc32(body.data(), body.size());
  }
  if (crcFailure(r)) __builtin_trap();
  const std::vector<uint8_t> bytes = rspBytes(r);
  StreamPort port(bytes.data(), bytes.size(), false);
  Reader rd(port, crc);
  if (readResponse(rd) != 0 || port.left() != 0) __builtin_trap();
  if (std::memcmp(rd.fix, bytes.data(), 6) != 0 || rd.data != r.data || rd.fcs != r.fcs) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const bool crc = data[0] & 1, gate = data[0] & 2, cut = data[0] & 16;
  const long long errCount = (data[0] >> 2) & 3;
  const unsigned cmd = data[1] < 0xE0 ? kCommands[data[1] % (sizeof kCommands / sizeof kCommands[0])] : data[1];
  const unsigned seq = data[2];
  const uint8_t* rest = data + 3;
  const size_t n = size - 3;
  Responses(rest, n, crc, cut, cmd, seq);
  Command(cmd, seq, rest, n, crc, gate, errCount);
  ResponseRoundTrip(cmd, seq, rest, n, crc);
  return 0;
}
