/*
 * Encodes and decodes the little-endian records exchanged with the peer. An outgoing record is
 * five words (wparam, tag, data length, type, payload length) followed by its payload.
 * RecordReader gathers incoming bytes and cuts out whole records using the 12-byte header's data
 * length. It hands each body to decodeRequest, which keeps only known request types whose payload
 * has the exact size. The configure payload is read and written through the same member-pointer
 * tables, so parseServiceConfig and encodeServiceConfig stay in step.
 */
#include "zapp/peer_codec.hpp"

#include <cstring>
#include <iterator>

namespace zapp {
namespace {

uint32_t rd32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// Reads a path field that may have no terminator: strnlen stops at kPathField, so a field filled
// to its end yields all its bytes.
std::string field(const uint8_t* p) {
  return std::string(reinterpret_cast<const char*>(p),
                     strnlen(reinterpret_cast<const char*>(p), kPathField));
}

// The configure request's 32-bit words in their order; the two path fields follow them.
constexpr uint32_t ServiceConfig::*kConfigWords[] = {
    &ServiceConfig::chip,    &ServiceConfig::bootMode, &ServiceConfig::keyType,  &ServiceConfig::secure,
    &ServiceConfig::comPort, &ServiceConfig::baud,     &ServiceConfig::dataBits, &ServiceConfig::stopBits,
    &ServiceConfig::parity,  &ServiceConfig::flowControl};
constexpr std::string ServiceConfig::*kConfigPaths[] = {&ServiceConfig::packagePath,
                                                        &ServiceConfig::firstImagePath};
// Ties both tables to the declared payload size, so adding a member to one table without growing
// kServiceConfigSize fails to compile.
static_assert(std::size(kConfigWords) * 4 + std::size(kConfigPaths) * kPathField == kServiceConfigSize);

}  // namespace

std::vector<uint8_t> encodeRecord(uint32_t wparam, uint32_t tag, uint32_t type,
                                  const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> v;
  v.reserve(20 + payload.size());
  put32(v, wparam);
  put32(v, tag);
  // The data length counts the type and payload-length words plus the payload; a 4-byte payload
  // gives 12.
  put32(v, static_cast<uint32_t>(8 + payload.size()));
  put32(v, type);
  put32(v, static_cast<uint32_t>(payload.size()));
  v.insert(v.end(), payload.begin(), payload.end());
  return v;
}

std::vector<uint8_t> u32Payload(uint32_t x) {
  std::vector<uint8_t> v;
  put32(v, x);
  return v;
}

std::vector<uint8_t> statePayload(int32_t state, int32_t value) {
  std::vector<uint8_t> v;
  put32(v, static_cast<uint32_t>(state));
  put32(v, static_cast<uint32_t>(value));
  return v;
}

bool decodeRequest(uint32_t wparam, uint32_t tag, const uint8_t* body, size_t cbData,
                   PeerRecord& out) {
  // Both the type and the length words must be present before they are read.
  if (cbData < 8) return false;
  const uint32_t type = rd32(body);
  const uint32_t length = rd32(body + 4);
  // cbData is at least 8 here, so the subtraction cannot wrap; the payload must fit in the bytes
  // that remain.
  if (length > cbData - 8) return false;
  uint32_t required;
  switch (type) {
    case kConfigure: required = kServiceConfigSize; break;
    case kConnect:
    case kDisconnect:
    case kExit: required = 4; break;
    default: return false;
  }
  // A configure request must carry exactly kServiceConfigSize bytes and every other known request
  // exactly one 32-bit word; anything else is rejected.
  if (length != required) return false;
  out.wparam = wparam;
  out.tag = tag;
  out.type = type;
  out.payload.assign(body + 8, body + 8 + length);  // bytes past `length` are ignored
  return true;
}

void RecordReader::feed(const uint8_t* data, size_t n, std::vector<PeerRecord>& out) {
  if (closed_) return;
  buf_.insert(buf_.end(), data, data + n);
  size_t pos = 0;
  // Each record is a 12-byte header (wparam, tag, cbData) followed by cbData bytes; a partial
  // record stays in buf_ until a later feed completes it.
  while (buf_.size() - pos >= 12) {
    const uint8_t* h = buf_.data() + pos;
    const uint32_t cbData = rd32(h + 8);
    // An oversized length ends the stream for good: the buffer is dropped, later feeds are
    // ignored, and closed() tells the caller.
    if (cbData > kMaxRecordData) {
      closed_ = true;
      buf_.clear();
      return;
    }
    if (buf_.size() - pos - 12 < cbData) break;
    PeerRecord rec;
    // A well-framed record with an unknown type or a wrong size is counted and skipped, so the
    // following records stay in sync.
    if (decodeRequest(rd32(h), rd32(h + 4), h + 12, cbData, rec)) out.push_back(std::move(rec));
    else ++dropped_;
    pos += 12 + cbData;
  }
  // Consumed bytes are erased once per feed rather than once per record.
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos));
}

ServiceConfig parseServiceConfig(const std::vector<uint8_t>& payload) {
  ServiceConfig c;
  // A short payload yields a default-constructed config.
  if (payload.size() < kServiceConfigSize) return c;
  const uint8_t* p = payload.data();
  for (auto word : kConfigWords) {
    c.*word = rd32(p);
    p += 4;
  }
  for (auto path : kConfigPaths) {
    c.*path = field(p);
    p += kPathField;
  }
  return c;
}

std::vector<uint8_t> encodeServiceConfig(const ServiceConfig& c) {
  std::vector<uint8_t> v;
  for (auto word : kConfigWords) put32(v, c.*word);
  for (auto path : kConfigPaths) {
    const std::string& s = c.*path;
    std::vector<uint8_t> f(kPathField, 0);
    // Longer strings are cut to kPathField bytes with no terminator; shorter ones are padded with
    // zeros.
    std::memcpy(f.data(), s.data(), s.size() < kPathField ? s.size() : kPathField);
    v.insert(v.end(), f.begin(), f.end());
  }
  return v;
}

}  // namespace zapp
