#pragma once
// The protocol states of a burn engine and the groups of states that engines and windows test.
#include <cstdint>

namespace zentor {

// The values are the numbers an owner receives in its state reports and the service sends to
// its peer; they never change. 1, 6 and 18 are never entered.
enum class EngineState : int {
  kIdle = 0,                // constructed or disconnected
  kUnused1 = 1,
  kConnectRomBoot = 2,      // frame engine, ROM boot: the tick sends the UART-configuration frame
  kConnectFlashBoot = 3,    // frame engine, flash boot: the tick sends the flash handshake
  kConnectConsole = 4,      // console engine: waiting for the board's console prompt
  kSecureConnect = 5,       // secure connect: ended by its time-out or a disconnect
  kUnused6 = 6,
  kConnected = 7,           // connected, idle
  kListDone = 8,            // list finished; presence checks of the burned board
  kWaitStart = 9,           // YMODEM send: waiting for 'C'
  kWaitHeaderAck = 10,      // header block sent, waiting for ACK
  kSendingData = 11,        // data blocks being sent
  kLastBlockSent = 12,      // last data block sent, waiting for ACK
  kWaitEotAnswer = 13,      // EOT sent, waiting for 'C'
  kWaitClosingAck = 14,     // closing block sent, waiting for ACK
  kWaitImageReply = 15,     // image transferred, waiting for the board's reply frame
  kUploadWaitHeader = 16,   // export upload: waiting for the header block
  kUploadReceiving = 17,    // export upload: receiving data blocks
  kUnused18 = 18,
  kUploadWaitClosing = 19,  // export upload: EOT received, waiting for the closing block
  kUploadWaitReply = 20,    // export upload: closing block acknowledged, waiting for the reply
  kExportSent = 21,         // export command sent, waiting for its reply frame
  kImageCommandSent = 22,   // image command sent, waiting for its reply frame
  kEfuseReadSent = 23,      // eFuse read sent, waiting for the reply frame
  kLockCommandSent = 24,    // read lock or unlock sent, waiting for the reply frame
  kResetCommandSent = 25,   // board reset or erase all sent, waiting for the reply frame
};

constexpr int ToInt(EngineState s) { return static_cast<int>(s); }

// Constructed or disconnected: the owner may change the port and the engine's settings.
constexpr bool IsIdle(int s) { return s == ToInt(EngineState::kIdle); }

// Connecting: the connect tick runs (2 to 5).
constexpr bool IsConnecting(int s) {
  return s >= ToInt(EngineState::kConnectRomBoot) && s <= ToInt(EngineState::kSecureConnect);
}

// A frame engine's connect attempt (2, 3): its ticks count towards the connect limit, and the
// received bytes are not echoed.
constexpr bool IsConnectAttempt(int s) {
  return s == ToInt(EngineState::kConnectRomBoot) || s == ToInt(EngineState::kConnectFlashBoot);
}

// The board has answered the handshake (7 and above): received text is echoed.
constexpr bool IsPastConnect(int s) { return s >= ToInt(EngineState::kConnected); }

// A YMODEM send is running (9 to 14): a new transfer is refused as busy.
constexpr bool IsSending(int s) {
  return s >= ToInt(EngineState::kWaitStart) && s <= ToInt(EngineState::kWaitClosingAck);
}

// An export upload is receiving (16 to 19): the tick asks for the next block with 'C'.
constexpr bool IsUploading(int s) {
  return s >= ToInt(EngineState::kUploadWaitHeader) && s <= ToInt(EngineState::kUploadWaitClosing);
}

// Waiting for a reply frame of the board (frame engine: 2, 8, 15, 20, 23, 24, 25).
constexpr bool IsWaitingForReply(int s) {
  switch (static_cast<EngineState>(s)) {
    case EngineState::kConnectRomBoot:
    case EngineState::kListDone:
    case EngineState::kWaitImageReply:
    case EngineState::kUploadWaitReply:
    case EngineState::kEfuseReadSent:
    case EngineState::kLockCommandSent:
    case EngineState::kResetCommandSent: return true;
    default: return false;
  }
}

// Busy as an owner counts it: connecting, the unused numbers around it included (1 to 6), or
// working (9 to `upper`). An owner that also sends single commands counts up to 25; one that
// only burns lists, up to 22. 0, 7 and 8 (idle, connected, list done) are never busy.
constexpr bool IsBusyState(int s, int upper) {
  return (s >= ToInt(EngineState::kUnused1) && s <= ToInt(EngineState::kUnused6)) ||
         (s >= ToInt(EngineState::kWaitStart) && s <= upper);
}
constexpr int kMainWindowBusyUpper = ToInt(EngineState::kResetCommandSent);
constexpr int kEightPortBusyUpper = ToInt(EngineState::kImageCommandSent);

}  // namespace zentor
