/*
 * Builds the frames exchanged with a board. Each begins with the four-byte magic and a
 * little-endian 16-bit length, and all but the boot frame end in a CRC-16 of everything before it,
 * low byte first. BuildCommandFrame is the common path; the other builders only lay out payloads.
 * UartConfigFrame keeps one line-settings frame under a mutex and recomputes its CRC after every
 * change, so snapshot and bytes see a consistent frame.
 */
#include "zentor/frames.hpp"

#include <cctype>

#include "zentor/crc16.hpp"

namespace zentor {

namespace {
// Little-endian: 0x1234 is pushed as 34 then 12.
void PutU16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
void PutU32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
// Must come last, since any byte appended later is not covered by the CRC.
void AppendCrc(std::vector<uint8_t>& v) { PutU16(v, Crc16(v.data(), v.size())); }
}  // namespace

std::vector<uint8_t> BuildCommandFrame(uint8_t code, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> f(kFrameMagic, kFrameMagic + 4);
  f.reserve(10 + payload.size());
  // The length counts the whole frame: magic 4, length 2, code 2, payload and CRC 2. An 8-byte
  // payload, as in the handshake, gives 18.
  PutU16(f, static_cast<uint16_t>(10 + payload.size()));
  f.push_back(code);
  f.push_back(static_cast<uint8_t>(code ^ 0xFF));
  f.insert(f.end(), payload.begin(), payload.end());
  AppendCrc(f);
  return f;
}

std::vector<uint8_t> FlashHandshakeFrame() {
  return BuildCommandFrame(cmd::kFlashHandshake, std::vector<uint8_t>(8, 0));
}

std::vector<uint8_t> ImageFrame(uint8_t code, uint32_t burnAddr, uint32_t length, uint32_t eraseSize,
                                uint8_t formal) {
  std::vector<uint8_t> p;
  PutU32(p, burnAddr);
  PutU32(p, length);
  PutU32(p, eraseSize);
  // formal is followed by its complement, as the code is in the header.
  p.push_back(formal);
  p.push_back(static_cast<uint8_t>(formal ^ 0xFF));
  return BuildCommandFrame(code, p);
}

std::vector<uint8_t> ImageType2Frame(uint32_t burnAddr, uint32_t length, uint32_t eraseSize) {
  std::vector<uint8_t> p;
  PutU32(p, burnAddr);
  PutU32(p, length);
  PutU32(p, eraseSize);
  PutU16(p, 0);
  PutU16(p, 0);
  return BuildCommandFrame(cmd::kImageType2, p);
}

std::vector<uint8_t> LengthFrame(uint8_t code, uint32_t length) {
  std::vector<uint8_t> p;
  PutU32(p, length);
  return BuildCommandFrame(code, p);
}

std::vector<uint8_t> EraseAllFrame() { return ImageFrame(cmd::kImage, 0, 0, 0xFFFFFFFFu, 0); }

std::vector<uint8_t> ExportFrame(uint32_t length, uint32_t address) {
  std::vector<uint8_t> p;
  PutU32(p, length);
  PutU32(p, address);
  return BuildCommandFrame(cmd::kExport, p);
}

std::vector<uint8_t> EfuseReadFrame(uint16_t firstBit, uint16_t bitCount) {
  std::vector<uint8_t> p;
  PutU16(p, firstBit);
  PutU16(p, bitCount);
  return BuildCommandFrame(cmd::kEfuseRead, p);
}

std::vector<uint8_t> ReadLockFrame(uint8_t unlock) { return BuildCommandFrame(cmd::kReadLock, {unlock, 0}); }

std::vector<uint8_t> ResetFrame() { return BuildCommandFrame(cmd::kReset, {0, 0}); }

// In an acknowledgement, type and byte7 stand where a command has its code and complement, then
// come status and return code. The length field is always kAckFrameSize.
std::vector<uint8_t> BuildAckFrame(uint8_t status, uint8_t returnCode, uint8_t type, uint8_t byte7) {
  std::vector<uint8_t> f(kFrameMagic, kFrameMagic + 4);
  PutU16(f, static_cast<uint16_t>(kAckFrameSize));
  f.push_back(type);
  f.push_back(byte7);
  f.push_back(status);
  f.push_back(returnCode);
  AppendCrc(f);
  return f;
}

// Reads fixed positions only, so the buffer must reach every index read; a null frame gives
// default fields.
AckFields ParseAckFrame(const uint8_t* frame) {
  AckFields a;
  if (!frame) return a;
  a.length = static_cast<uint16_t>(frame[kFrameLengthAt] | (frame[kFrameLengthAt + 1] << 8));
  a.type = frame[ack_at::kType];
  a.status = frame[ack_at::kStatus];
  a.returnCode = frame[ack_at::kReturnCode];
  return a;
}

// This frame has no trailing CRC. It holds length 1, the CRC of the one payload byte, value, a
// zero word and the payload byte: 13 bytes.
std::vector<uint8_t> BuildBootFrame(uint8_t payload, uint16_t value) {
  std::vector<uint8_t> f(kFrameMagic, kFrameMagic + 4);
  PutU16(f, 1);
  PutU16(f, Crc16(&payload, 1));
  PutU16(f, value);
  PutU16(f, 0);
  f.push_back(payload);
  return f;
}

namespace {
// A settings value and its frame code.
template <typename Value>
struct CodeRow {
  Value value;
  uint8_t code;
};
// Each settings value maps to one code and back; callers below supply the fallback for values not
// in a table.
constexpr CodeRow<int> kStopCodes[] = {{stop_bits::kOne, uart_stop_code::kOne},
                                       {stop_bits::kTwo, uart_stop_code::kTwo},
                                       {stop_bits::kOneAndHalf, uart_stop_code::kOneAndHalf}};
constexpr CodeRow<char> kParityCodes[] = {{parity_letter::kNone, uart_parity_code::kNone},
                                          {parity_letter::kOdd, uart_parity_code::kOdd},
                                          {parity_letter::kEven, uart_parity_code::kEven}};

template <typename Value, size_t N>
uint8_t CodeOf(const CodeRow<Value> (&table)[N], Value v, uint8_t otherwise) {
  for (const auto& row : table)
    if (row.value == v) return row.code;
  return otherwise;
}
template <typename Value, size_t N>
Value ValueOf(const CodeRow<Value> (&table)[N], uint8_t code, Value otherwise) {
  for (const auto& row : table)
    if (row.code == code) return row.value;
  return otherwise;
}
}  // namespace

// An unknown stop-bit count is sent as the one-and-a-half code, and an unknown code reads back as
// one and a half.
uint8_t StopCodeFromStopBits(int s) { return CodeOf(kStopCodes, s, uart_stop_code::kOneAndHalf); }
int StopBitsFromCode(uint8_t c) { return ValueOf(kStopCodes, c, stop_bits::kOneAndHalf); }
// Input is upper-cased before lookup; a letter not in the table is sent as the no-parity code.
uint8_t ParityCodeFromLetter(char p) {
  const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(p)));
  return CodeOf(kParityCodes, upper, uart_parity_code::kNone);
}
// A code outside the table reads back as the even-parity letter.
char ParityLetterFromCode(uint8_t c) { return ValueOf(kParityCodes, c, parity_letter::kEven); }

namespace {
// Layout: magic(4) len(2) F0 0F baud(4) data stop parity flow crc(2).
constexpr size_t kUartBaudAt = 8;
constexpr size_t kUartDataAt = 12;
constexpr size_t kUartStopAt = 13;
constexpr size_t kUartParityAt = 14;
constexpr size_t kUartFlowAt = 15;
// The CRC covers bytes 0 to 15 and fills bytes 16 and 17.
constexpr size_t kUartCrcAt = 16;

// 115200 (0x0001C200) is stored as 00 C2 01 00.
void PutBaud(UartConfigFrame::Bytes& f, uint32_t baud) {
  for (size_t i = 0; i < 4; ++i) f[kUartBaudAt + i] = static_cast<uint8_t>(baud >> (8 * i));
}
void PutLine(UartConfigFrame::Bytes& f, const PortSettings& s) {
  PutBaud(f, s.baud);
  f[kUartDataAt] = static_cast<uint8_t>(s.dataBits);
  f[kUartStopAt] = StopCodeFromStopBits(s.stopBits);
  f[kUartParityAt] = ParityCodeFromLetter(s.parity);
  f[kUartFlowAt] = static_cast<uint8_t>(s.flowControl);
}
}  // namespace

UartConfigFrame::UartConfigFrame() { reset(); }

void UartConfigFrame::reset() {
  std::lock_guard<std::mutex> lk(mu_);
  // Elements after the first eight are zeroed by this assignment, then filled by PutLine and the
  // CRC. The length's high byte is 0, so the size must fit in one byte.
  frame_ = {kFrameMagic[0], kFrameMagic[1], kFrameMagic[2], kFrameMagic[3], static_cast<uint8_t>(kUartFrameSize), 0,
            cmd::kUartConfig, static_cast<uint8_t>(cmd::kUartConfig ^ 0xFF)};
  PutLine(frame_, PortSettings{});
  updateCrcLocked();
}

// Every caller holds mu_ before calling.
void UartConfigFrame::updateCrcLocked() {
  const uint16_t crc = Crc16(frame_.data(), kUartCrcAt);
  frame_[kUartCrcAt] = static_cast<uint8_t>(crc);
  frame_[kUartCrcAt + 1] = static_cast<uint8_t>(crc >> 8);
}

void UartConfigFrame::set(const PortSettings& s) {
  std::lock_guard<std::mutex> lk(mu_);
  PutLine(frame_, s);
  updateCrcLocked();
}

PortSettings UartConfigFrame::get() const {
  std::lock_guard<std::mutex> lk(mu_);
  PortSettings s;
  s.baud = 0;
  for (size_t i = 0; i < 4; ++i) s.baud |= static_cast<uint32_t>(frame_[kUartBaudAt + i]) << (8 * i);
  s.dataBits = frame_[kUartDataAt];
  s.stopBits = StopBitsFromCode(frame_[kUartStopAt]);
  s.parity = ParityLetterFromCode(frame_[kUartParityAt]);
  s.flowControl = frame_[kUartFlowAt];
  return s;
}

void UartConfigFrame::setBaud(uint32_t baud) {
  std::lock_guard<std::mutex> lk(mu_);
  PutBaud(frame_, baud);
  updateCrcLocked();
}
void UartConfigFrame::setDataBits(int dataBits) {
  std::lock_guard<std::mutex> lk(mu_);
  frame_[kUartDataAt] = static_cast<uint8_t>(dataBits);
  updateCrcLocked();
}
void UartConfigFrame::setStopBits(int stopBits) {
  std::lock_guard<std::mutex> lk(mu_);
  frame_[kUartStopAt] = StopCodeFromStopBits(stopBits);
  updateCrcLocked();
}
void UartConfigFrame::setParity(char parity) {
  std::lock_guard<std::mutex> lk(mu_);
  frame_[kUartParityAt] = ParityCodeFromLetter(parity);
  updateCrcLocked();
}
void UartConfigFrame::setFlowControl(int flow) {
  std::lock_guard<std::mutex> lk(mu_);
  frame_[kUartFlowAt] = static_cast<uint8_t>(flow);
  updateCrcLocked();
}

// Copies under the lock, so bytes() builds its vector from a consistent frame without holding mu_
// while allocating.
UartConfigFrame::Bytes UartConfigFrame::snapshot() const {
  std::lock_guard<std::mutex> lk(mu_);
  return frame_;
}

std::vector<uint8_t> UartConfigFrame::bytes() const {
  const Bytes b = snapshot();
  return std::vector<uint8_t>(b.begin(), b.end());
}

}  // namespace zentor
