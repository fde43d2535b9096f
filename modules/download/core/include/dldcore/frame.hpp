#pragma once
// Download protocol frames: first-stage (additive checksum) and CRC mode, both directions.
// Python-free; the binding feeds it plain values read from the frame objects.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dld {

using Bytes = std::vector<uint8_t>;

// Command codes and fixed values of the download protocol.
enum : unsigned {
  kGetVersionCmd = 0x20,
  kSelImageCmd = 0x21,
  kVerifyImageCmd = 0x22,
  kDataHeadCmd = 0x31,
  kDownloadDataCmd = 0x32,
  kDoneCmd = 0x3A,
  kDisconnectCmd = 0x40,
};
constexpr unsigned kCIDV = 0xCD, kNCIDV = 0x32, kLPCCIDV = 0x4C, kLPCNCIDV = 0xB3;
constexpr unsigned kRspFixLen = 6, kRspCrcLen = 4, kMaxRspDataLen = 12, kNACK = 1;
constexpr unsigned kPreambleNoRspErr = 0x70;
constexpr uint32_t kTIMIDENTIFIER = 0x54494D48, kOBMIDENTIFIER = 0x4F424D49, kDKBIDENTIFIER = 0x444B4249;
constexpr uint32_t kGlobalResetWord = 0xEED3022B;
constexpr uint32_t kIdleWordFirstStage = 0x2B02D300, kIdleWordCrc = 0x2B02D3AA;

// Result codes that live in the outside error-code module; the binding reads them at each use.
struct Codes {
  long long UartReadWriteTimeOutErr = 0x101, CrcCheckError = 0x102, CommandMissMatchErr = 0x104,
            SequenceCheckError = 0x105, CommandIDError = 0x106, RspDataLenErr = 0x107,
            MsgMaxCntErr = 0x108, DownloadBreakError = 0x10A, ImageSizeErr = 0x10C,
            UnknownImageError = 0x30A;
};

// The checksums (CRC-8, CRC-32, the length word and the FCS with byte 7 taken as 0) are the
// ones Morvane's LPC frames use too: mcore/crc.hpp.

void putLe32(Bytes& out, uint32_t v);
uint32_t getLe32(const uint8_t* p, size_t n);  // fewer than 4 bytes: the ones present

bool isGlobalReset(const uint8_t* p, size_t n);

// ---- command frame --------------------------------------------------------------------------
struct CmdFields {
  unsigned command = 0, sequence = 0, cid = kCIDV, ncid = kNCIDV;  // each checked 0..255 by caller
  unsigned long long lenth = 0;  // first-stage: caller guarantees <= 0xFFFFFFFF
  const uint8_t* data = nullptr;
  size_t dataLen = 0;
  bool hasData = false;
};

struct EncodedCmd {
  Bytes bytes;
  uint32_t fcs = 0;                   // the FCS attribute after CmdBytes
  std::vector<std::string> hookLogs;  // error lines of the test hooks, in order
};

// The test hooks of CRC mode. Each returns the error line it logs, or an empty text.
std::string applyCaseHook(Bytes& frame, bool testGate, long long errCount);
std::string applyFcsHook(uint32_t& fcs, unsigned command, bool testGate, long long errCount);

// modeStep: the port's step (0 first stage). testGate: TestProtocol == magic and the object's
// own step != 0. errCount: the attempt number the exchange stored on the command.
EncodedCmd encodeCommand(const CmdFields& f, long long modeStep, bool testGate, long long errCount);

// ---- response frame -------------------------------------------------------------------------
struct RspFields {
  unsigned command = 0, sequence = 0, cid = 0, ncid = 0, status = 0, lenth = 0;
  bool hasData = false;
  Bytes data;
  uint32_t fcs = 0;
  long long step = 0;
};

Bytes rspBytes(const RspFields& r);
// Computed CRC of the frame when it fails, nullopt when it passes (or first-stage mode).
std::optional<uint32_t> crcFailure(const RspFields& r);

// What CheckRsp reports while it checks: its error lines, and the dump of a response that
// echoed the command (or passed).
struct CheckIo {
  virtual ~CheckIo() = default;
  virtual void logError(const std::string&) = 0;
  virtual void dump() = 0;
};
long long checkResponse(CheckIo& io, const RspFields& r, unsigned cmdCommand, unsigned cmdSequence,
                        const Codes& c);
long long checkDoneResponse(const RspFields& r, const Codes& c);

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- pieces of a later image --------------------------------------------------------------
struct Part {
  size_t offset, length;
};
constexpr size_t kDownloadPartSize = 0x10000;
constexpr double kPartPause = 0.15;  // seconds after each part, for the target to store it (scaled)
// Seconds between the 8-byte pieces of a command sent slowly (SendCmdDelay), and before the
// disconnect of the test's establishment exception; scaled by the context's sleep.
constexpr double kSlowSendPause = 0.1;
constexpr double kExceptProcessPause = 0.1;
// Body parts of an image of `size` bytes whose head is `hdsize` bytes (empty when size <= hdsize).
std::vector<Part> planBodyParts(size_t size, size_t hdsize);

}  // namespace dld
