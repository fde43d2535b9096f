#pragma once
// Burn protocol frames: command frames sent to the board, the 12-byte reply frame, the 13-byte
// boot frame and the UART-configuration frame. Integers are little-endian; every
// frame ends with the table CRC-16 of all bytes before it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "zentor/port_settings.hpp"

namespace zentor {

constexpr uint8_t kFrameMagic[4] = {0xEF, 0xBE, 0xAD, 0xDE};  // 0xDEADBEEF
constexpr size_t kAckFrameSize = 12;
constexpr size_t kBootFrameSize = 13;
constexpr size_t kUartFrameSize = 18;
// Every frame's total length (u16) follows the magic.
constexpr size_t kFrameLengthAt = 4;

// Byte offsets of the 12-byte reply frame: magic, length, type, byte 7, status, return code, CRC.
namespace ack_at {
constexpr size_t kType = 6;
constexpr size_t kStatus = 8;
constexpr size_t kReturnCode = 9;
constexpr size_t kCrc = 10;
}  // namespace ack_at

// Command codes (the complement byte is code ^ 0xFF).
namespace cmd {
constexpr uint8_t kFlashHandshake = 0x0F;  // 18 bytes, 8 zero bytes
constexpr uint8_t kUartConfig = 0xF0;      // 18 bytes
constexpr uint8_t kImage = 0xD2;           // 24 bytes: addr, len, erase, formal, ~formal
constexpr uint8_t kImageType2 = 0x4B;      // 26 bytes: addr, len, erase, 0 (2), 0 (2)
constexpr uint8_t kImageLength = 0xC3;     // 14 bytes: len (types 3 and 4)
constexpr uint8_t kImageType6 = 0x78;      // 24 bytes: as 0xD2
constexpr uint8_t kImageType7 = 0x69;      // 14 bytes: len
constexpr uint8_t kExport = 0xB4;          // 18 bytes: length, then address
constexpr uint8_t kEfuseRead = 0xA5;       // 14 bytes: first bit u16, bit count u16
constexpr uint8_t kReadLock = 0x96;        // 12 bytes: 0 lock / 1 unlock, 0
constexpr uint8_t kReset = 0x87;           // 12 bytes: 0, 0
}  // namespace cmd

constexpr uint8_t kAckTypeAck = 0xE1;
constexpr uint8_t kAckStatusRefused = 0xA5;

// Magic | total length u16 | code | ~code | payload | CRC-16 (LE) over all bytes before it.
std::vector<uint8_t> BuildCommandFrame(uint8_t code, const std::vector<uint8_t>& payload);

std::vector<uint8_t> FlashHandshakeFrame();
// 0xD2 (code = cmd::kImage) or 0x78 (cmd::kImageType6).
std::vector<uint8_t> ImageFrame(uint8_t code, uint32_t burnAddr, uint32_t length, uint32_t eraseSize,
                                uint8_t formal);
// 0x4B.
std::vector<uint8_t> ImageType2Frame(uint32_t burnAddr, uint32_t length, uint32_t eraseSize);
// 0xC3 (cmd::kImageLength) or 0x69 (cmd::kImageType7).
std::vector<uint8_t> LengthFrame(uint8_t code, uint32_t length);
// 0xD2 with address 0, length 0, erase 0xFFFFFFFF, formal 0.
std::vector<uint8_t> EraseAllFrame();
// 0xB4: the board sends the flash range back by YMODEM. Length first, then address.
std::vector<uint8_t> ExportFrame(uint32_t length, uint32_t address);
std::vector<uint8_t> EfuseReadFrame(uint16_t firstBit, uint16_t bitCount);
// 0x96: 0 read lock, 1 unlock.
std::vector<uint8_t> ReadLockFrame(uint8_t unlock);
std::vector<uint8_t> ResetFrame();

// Reply frame as a board sends it (byte 7 is not examined by readers; boards send 0x1E).
std::vector<uint8_t> BuildAckFrame(uint8_t status, uint8_t returnCode, uint8_t type = kAckTypeAck,
                                   uint8_t byte7 = 0x1E);
struct AckFields {
  uint16_t length = 0;
  uint8_t type = 0;
  uint8_t status = 0;
  uint8_t returnCode = 0;
  bool refused() const { return status == kAckStatusRefused; }
};
// Fields of a 12-byte frame (as returned by FindAckFrame); no checks.
AckFields ParseAckFrame(const uint8_t* frame);

// 13 bytes: magic, payload length 1, CRC-16 of the payload byte, value, 0 (2), payload byte.
std::vector<uint8_t> BuildBootFrame(uint8_t payload, uint16_t value);

// The program's two boot frames: the payload is the key a console would get (Ctrl+B, Ctrl+C).
struct BootKey {
  uint8_t payload;
  uint16_t value;
};
constexpr BootKey kRomBootKey{0x02, 3};    // ROM boot, Ctrl+B
constexpr BootKey kFlashBootKey{0x03, 4};  // flash boot, Ctrl+C
inline std::vector<uint8_t> BuildBootFrame(BootKey key) {
  return BuildBootFrame(key.payload, key.value);
}

// The UART-configuration frame's stop and parity codes; its flow byte is the flow_control code.
namespace uart_stop_code {
constexpr uint8_t kOneAndHalf = 0;
constexpr uint8_t kOne = 1;
constexpr uint8_t kTwo = 2;
}  // namespace uart_stop_code
namespace uart_parity_code {
constexpr uint8_t kNone = 0;
constexpr uint8_t kOdd = 1;
constexpr uint8_t kEven = 2;
}  // namespace uart_parity_code

// Field code conversions of the UART-configuration frame. Letters compare case-insensitively;
// a value with no match of its own falls to the last one named.
uint8_t StopCodeFromStopBits(int stopBits);     // one, two, else one and a half
int StopBitsFromCode(uint8_t stopCode);         // one, two, else one and a half
uint8_t ParityCodeFromLetter(char parity);      // even, odd, else none
char ParityLetterFromCode(uint8_t parityCode);  // none, odd, else even

// The UART-configuration frame (0xF0). Every setter recomputes the CRC at once, so the frame
// can be sent at any time. Thread-safe: an engine's owner writes while its worker takes
// snapshots. Each engine holds its own; the window, job or service that configures the engine
// hands it the line.
class UartConfigFrame {
 public:
  using Bytes = std::array<uint8_t, kUartFrameSize>;

  UartConfigFrame();  // the line of a default PortSettings: 115200 8N1, no flow control

  void set(const PortSettings& s);  // the line fields of s, one CRC update
  PortSettings get() const;         // the line, codes converted back; read fields at their defaults
  void setBaud(uint32_t baud);
  void setDataBits(int dataBits);
  void setStopBits(int stopBits);
  void setParity(char parity);
  void setFlowControl(int flow);
  void reset();  // back to the initial values

  Bytes snapshot() const;
  std::vector<uint8_t> bytes() const;

 private:
  void updateCrcLocked();
  mutable std::mutex mu_;
  Bytes frame_{};
};

}  // namespace zentor
