#pragma once
// The numbers an owner and a burn engine exchange: the modes it is set to, the result of a
// burn (what the status cell, the job's exit code and the peer's reports show) and the return
// codes of its operations.

namespace zentor {

// How a board is woken (BurnOptions::bootMode, SetBootMode).
namespace boot_mode {
constexpr int kRomBoot = 0;
constexpr int kFlashBoot = 1;
}  // namespace boot_mode

// The key a secure connect uses (SetKeyType).
namespace key_type {
constexpr int kRsa = 0;
constexpr int kEcc = 1;
}  // namespace key_type

// What an image command erases before it writes (SetEraseMode; the frame engine's).
namespace erase_mode {
constexpr int kNormal = 0;    // the image's burn size, rounded up to whole 4 KiB sectors
constexpr int kEraseAll = 1;  // the whole flash with the first image, nothing with the others
constexpr int kNoErase = 2;
}  // namespace erase_mode

// Result codes (burnResult).
namespace burn_result {
constexpr int kPass = 0;
constexpr int kConnectTimeout = 1;
constexpr int kSecureTimeout = 2;
// 4 to 8: the YMODEM step time-out of the event with that number (burn_event).
constexpr int kNextPacketTimeout = 12;
constexpr int kReplyTimeout = 14;
constexpr int kRefused = 15;
constexpr int kFileError = 16;
constexpr int kBurning = -2;
constexpr int kWaiting = -3;
}  // namespace burn_result

// Operation return codes.
namespace burn_ret {
constexpr int kOk = 0;
constexpr int kEmptyList = 2;
constexpr int kBusy = 8;
constexpr int kNoFile = 51;
constexpr int kNotConnected = 3215;
}  // namespace burn_ret

}  // namespace zentor
