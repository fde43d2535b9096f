// The numbers behind the modes and results: they are what frames, files, the command line and
// the peer carry, so each name must keep its number and a number must come back as it went.
#include <gtest/gtest.h>

#include "zentor/engine/burn_codes.hpp"
#include "zentor/engine/burn_ctrl.hpp"

namespace {

using namespace zentor;

TEST(BurnCodes, EachNameKeepsItsNumberBothWays) {
  const std::pair<BootMode, int> boot[] = {{BootMode::kRomBoot, 0}, {BootMode::kFlashBoot, 1}};
  for (auto [mode, n] : boot) {
    EXPECT_EQ(ToInt(mode), n);
    EXPECT_EQ(BootModeOf(n), mode);
  }
  const std::pair<KeyType, int> key[] = {{KeyType::kRsa, 0}, {KeyType::kEcc, 1}};
  for (auto [type, n] : key) {
    EXPECT_EQ(ToInt(type), n);
    EXPECT_EQ(KeyTypeOf(n), type);
  }
  const std::pair<EraseMode, int> erase[] = {
      {EraseMode::kNormal, 0}, {EraseMode::kEraseAll, 1}, {EraseMode::kNoErase, 2}};
  for (auto [mode, n] : erase) {
    EXPECT_EQ(ToInt(mode), n);
    EXPECT_EQ(EraseModeOf(n), mode);
  }
  using R = BurnResultCode;
  const std::pair<R, int> results[] = {
      {R::kPass, 0},           {R::kConnectTimeout, 1},      {R::kSecureTimeout, 2},
      {R::kWaitStartTimeout, 4}, {R::kHeaderAckTimeout, 5},  {R::kSendingTimeout, 6},
      {R::kEotAnswerTimeout, 7}, {R::kZeroAckTimeout, 8},    {R::kNextPacketTimeout, 12},
      {R::kReplyTimeout, 14},  {R::kRefused, 15},            {R::kFileError, 16},
      {R::kBurning, -2},       {R::kWaiting, -3}};
  for (auto [r, n] : results) {
    EXPECT_EQ(ToInt(r), n);
    EXPECT_EQ(BurnResultOf(n), r);
  }
}

TEST(BurnCodes, TimeOutResultsAreTheirTimerEventNumbers) {
  using R = BurnResultCode;
  namespace ev = burn_event;
  const std::pair<R, uint32_t> pairs[] = {
      {R::kConnectTimeout, ev::kConsoleConnect}, {R::kSecureTimeout, ev::kSecureConnect},
      {R::kWaitStartTimeout, ev::kWaitC},        {R::kHeaderAckTimeout, ev::kWaitHeaderAck},
      {R::kSendingTimeout, ev::kSending},        {R::kEotAnswerTimeout, ev::kWaitEotAnswer},
      {R::kZeroAckTimeout, ev::kWaitZeroAck},    {R::kNextPacketTimeout, ev::kWaitPacket},
      {R::kReplyTimeout, ev::kWaitReply}};
  for (auto [r, event] : pairs) EXPECT_EQ(static_cast<uint32_t>(ToInt(r)), event);
}

// A number no name stands for (from the peer's record or "-erasemode:") passes through
// unchanged; the engine decides what it does, as it did with the bare number.
TEST(BurnCodes, UnnamedNumbersPassThrough) {
  for (int n : {-1, 2, 5, 255, 0x7FFFFFFF}) {
    EXPECT_EQ(ToInt(BootModeOf(n)), n);
    EXPECT_EQ(ToInt(KeyTypeOf(n)), n);
    EXPECT_EQ(ToInt(EraseModeOf(n)), n);
  }
}

}  // namespace
