#pragma once
// The numbers an owner and a burn engine exchange: the modes it is set to, the result of a
// burn (what the status cell, the job's exit code and the peer's reports show) and the return
// codes of its operations.
//
// Modes and results are enums so that one cannot stand in for another; their values are the
// numbers the frames, the command line, the settings files and the peer's records carry, and
// never change. ToInt and the *Of functions are the only crossings, used where a number comes
// in or goes out. A number outside the named values is kept as it is: the engine treats it as
// it always has (a boot mode that is neither, say, connects as neither).
#include <cstdint>

namespace zentor {

// How a board is woken (BurnOptions::bootMode).
enum class BootMode : int {
  kRomBoot = 0,
  kFlashBoot = 1,
};

// The key a secure connect uses (BurnOptions::keyType).
enum class KeyType : int {
  kRsa = 0,
  kEcc = 1,
};

// What an image command erases before it writes (BurnOptions::eraseMode; the frame engine's).
enum class EraseMode : int {
  kNormal = 0,    // the image's burn size, rounded up to whole 4 KiB sectors
  kEraseAll = 1,  // the whole flash with the first image, nothing with the others
  kNoErase = 2,   // also what any other number does
};

// The engine's result code (BurnCtrl::BurnResult).
enum class BurnResultCode : int {
  kPass = 0,
  kConnectTimeout = 1,
  kSecureTimeout = 2,
  // 4 to 8, 12 and 14: the time-out of the state whose timer event has that number
  // (burn_event).
  kWaitStartTimeout = 4,
  kHeaderAckTimeout = 5,
  kSendingTimeout = 6,
  kEotAnswerTimeout = 7,
  kZeroAckTimeout = 8,
  kNextPacketTimeout = 12,
  kReplyTimeout = 14,
  kRefused = 15,
  kFileError = 16,
  kBurning = -2,
  kWaiting = -3,
};

constexpr int ToInt(BootMode m) { return static_cast<int>(m); }
constexpr int ToInt(KeyType k) { return static_cast<int>(k); }
constexpr int ToInt(EraseMode m) { return static_cast<int>(m); }
constexpr int ToInt(BurnResultCode r) { return static_cast<int>(r); }

constexpr BootMode BootModeOf(int n) { return static_cast<BootMode>(n); }
constexpr KeyType KeyTypeOf(int n) { return static_cast<KeyType>(n); }
constexpr EraseMode EraseModeOf(int n) { return static_cast<EraseMode>(n); }
constexpr BurnResultCode BurnResultOf(int n) { return static_cast<BurnResultCode>(n); }

// Operation return codes.
namespace burn_ret {
constexpr int kOk = 0;
constexpr int kEmptyList = 2;
constexpr int kBusy = 8;
constexpr int kNoFile = 51;
// A file of the list is no longer the version the list was made from: refused and said, result
// 16 set, nothing sent for it.
constexpr int kFileChanged = 16;
constexpr int kNotConnected = 3215;
}  // namespace burn_ret

}  // namespace zentor
