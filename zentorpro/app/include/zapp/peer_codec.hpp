#pragma once
// Records exchanged with the peer program over the local socket (little-endian):
//   u32 wparam | u32 tag | u32 cbData, then cbData bytes: u32 type | u32 length | payload.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zapp {

constexpr uint32_t kHelloWparam = 0x11111111;
constexpr uint32_t kMaxRecordData = 65536;     // a larger cbData closes the connection
constexpr uint32_t kServiceConfigSize = 560;
constexpr size_t kPathField = 260;

enum ServiceType : uint32_t {
  kHello = 0, kConfigure = 1, kConnect = 2, kDisconnect = 3, kExit = 4, kState = 6,
};

struct PeerRecord {
  uint32_t wparam = 0;
  uint32_t tag = 0;
  uint32_t type = 0;
  std::vector<uint8_t> payload;
};

// One encoded record, ready to send.
std::vector<uint8_t> encodeRecord(uint32_t wparam, uint32_t tag, uint32_t type,
                                  const std::vector<uint8_t>& payload);
std::vector<uint8_t> u32Payload(uint32_t v);
std::vector<uint8_t> statePayload(int32_t state, int32_t value);

// Incremental reader of the peer's byte stream. Records that fail the checks are dropped
// (counted) without reply; an oversized cbData makes the stream unusable (closed()).
class RecordReader {
 public:
  // Appends bytes; complete, valid requests are appended to `out`.
  void feed(const uint8_t* data, size_t n, std::vector<PeerRecord>& out);
  bool closed() const { return closed_; }
  size_t dropped() const { return dropped_; }

 private:
  std::vector<uint8_t> buf_;
  bool closed_ = false;
  size_t dropped_ = 0;
};

// Checks one record body (cbData bytes); true and `out` filled when it is a valid request.
bool decodeRequest(uint32_t wparam, uint32_t tag, const uint8_t* body, size_t cbData,
                   PeerRecord& out);

struct ServiceConfig {
  uint32_t chip = 0, bootMode = 0, keyType = 0, secure = 0, comPort = 0, baud = 0;
  uint32_t dataBits = 0, stopBits = 0, parity = 0, flowControl = 0;
  std::string packagePath;      // raw bytes, up to the first NUL or 260 bytes
  std::string firstImagePath;
};

// `payload` must hold at least 560 bytes.
ServiceConfig parseServiceConfig(const std::vector<uint8_t>& payload);
std::vector<uint8_t> encodeServiceConfig(const ServiceConfig& c);

}  // namespace zapp
