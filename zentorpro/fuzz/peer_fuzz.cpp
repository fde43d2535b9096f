// The service's peer stream on arbitrary bytes. The first byte chooses the size of the pieces the
// socket delivers; the rest is the stream. Pieces or whole, the reader gives the same records;
// each record it passes is a valid request that encodes back to itself; a configure request's
// fields survive their encoding; the request handling answers every request with one
// well-formed record and sends nothing after the exit's answer.
#include <cstdint>
#include <memory>
#include <vector>

#include "zapp/engine_setup.hpp"
#include "zapp/peer_codec.hpp"
#include "zapp/service_core.hpp"

using namespace zapp;

namespace {

uint32_t Rd32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

bool Same(const PeerRecord& a, const PeerRecord& b) {
  return a.wparam == b.wparam && a.tag == b.tag && a.type == b.type && a.payload == b.payload;
}

bool Same(const ServiceConfig& a, const ServiceConfig& b) {
  return a.chip == b.chip && a.bootMode == b.bootMode && a.keyType == b.keyType && a.secure == b.secure &&
         a.comPort == b.comPort && a.baud == b.baud && a.dataBits == b.dataBits && a.stopBits == b.stopBits &&
         a.parity == b.parity && a.flowControl == b.flowControl && a.packagePath == b.packagePath &&
         a.firstImagePath == b.firstImagePath;
}

class FakeEngine : public ServiceEngine {
 public:
  explicit FakeEngine(ReportFn report) : report_(std::move(report)) {}
  void connect() override { report_(1, 0); }
  void disconnect() override { report_(0, 0); }

 private:
  ReportFn report_;
};

void CheckConfig(const std::vector<uint8_t>& payload) {
  const ServiceConfig c = parseServiceConfig(payload);
  for (const std::string* p : {&c.packagePath, &c.firstImagePath})
    if (p->size() > kPathField || p->find('\0') != std::string::npos) __builtin_trap();
  const std::vector<uint8_t> enc = encodeServiceConfig(c);
  if (enc.size() != kServiceConfigSize) __builtin_trap();
  if (!Same(parseServiceConfig(enc), c)) __builtin_trap();
  // The words are taken as sent.
  if (std::vector<uint8_t>(enc.begin(), enc.begin() + 40) != std::vector<uint8_t>(payload.begin(), payload.begin() + 40))
    __builtin_trap();
  const zentor::PortSettings line = portFromOptions(c.baud, c.dataBits, c.stopBits, c.parity, c.flowControl);
  if (line.parity != 'N' && line.parity != 'O' && line.parity != 'E') __builtin_trap();
  if (line.stopBits != zentor::stop_bits::kOne && line.stopBits != zentor::stop_bits::kTwo) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = static_cast<size_t>(data[0]) + 1;
  const uint8_t* stream = data + 1;
  const size_t n = size - 1;

  RecordReader whole, pieces;
  std::vector<PeerRecord> a, b;
  whole.feed(stream, n, a);
  for (size_t pos = 0; pos < n; pos += piece) pieces.feed(stream + pos, std::min(piece, n - pos), b);
  if (a.size() != b.size() || whole.closed() != pieces.closed() || whole.dropped() != pieces.dropped())
    __builtin_trap();
  // A record passed takes at least 24 bytes, one dropped at least its 12-byte header.
  if (a.size() * 24 + whole.dropped() * 12 > n) __builtin_trap();

  for (size_t i = 0; i < a.size(); ++i) {
    const PeerRecord& r = a[i];
    if (!Same(r, b[i])) __builtin_trap();
    const size_t want = r.type == kConfigure ? kServiceConfigSize : 4;
    if (r.type < kConfigure || r.type > kExit || r.payload.size() != want) __builtin_trap();
    const std::vector<uint8_t> enc = encodeRecord(r.wparam, r.tag, r.type, r.payload);
    RecordReader back;
    std::vector<PeerRecord> one;
    back.feed(enc.data(), enc.size(), one);
    if (one.size() != 1 || !Same(one[0], r) || back.dropped() != 0 || back.closed()) __builtin_trap();
    if (r.type == kConfigure) CheckConfig(r.payload);
  }

  // The request handling, with an engine that reports at once; a chip whose low bit is set has none.
  std::vector<std::vector<uint8_t>> sent;
  bool exited = false;
  size_t afterExit = 0;
  {
    ServiceCore core(
        0x1234,
        [](const ServiceConfig& c, ReportFn report) -> std::unique_ptr<ServiceEngine> {
          if (c.chip & 1) return nullptr;
          return std::make_unique<FakeEngine>(std::move(report));
        },
        [&](std::vector<uint8_t> bytes) {
          if (exited) ++afterExit;
          sent.push_back(std::move(bytes));
          return true;
        });
    core.sendHello();
    for (const PeerRecord& r : a) {
      core.postRequest(r);
      core.drain();
      if (r.type == kExit && !exited) {
        if (!core.finished()) __builtin_trap();
        exited = true;
      }
    }
    core.shutdown();
  }
  if (afterExit != 0) __builtin_trap();
  for (const std::vector<uint8_t>& s : sent) {
    if (s.size() != 20 + 4 && s.size() != 20 + 8) __builtin_trap();
    if (Rd32(s.data() + 8) != s.size() - 12 || Rd32(s.data() + 16) != s.size() - 20) __builtin_trap();
  }
  return 0;
}
