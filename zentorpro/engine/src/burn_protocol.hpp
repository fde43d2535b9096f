#pragma once
// The base engine's protocol constants: the time-out of every state, the YMODEM send's time-outs
// and the pauses. Full-scale values in ms; Scaled() applies timeoutScale to those marked scaled.
#include <cstdint>

#include "zentor/engine/burn_ctrl.hpp"

namespace zentor::protocol {

// ---- time-outs (scaled) ------------------------------------------------------------------------
constexpr long long kYmodemStepMs = 150000;    // 'C' or an ACK during a YMODEM send (states 9-12)
constexpr long long kYmodemClosingMs = 50000;  // the answer to EOT and the closing block's ACK (13, 14)
constexpr long long kReplyMs = 150000;         // a reply frame after an image or an eFuse read (15, 23)
constexpr long long kPacketMs = 150000;        // the next upload packet or the export reply (16, 19-21)
constexpr long long kSlowReplyMs = 300000;     // a reply to an image command, lock, reset, erase (22, 24, 25)

constexpr long long kConnectMs = 60000;        // a whole connect: console prompt or secure random number

// ---- pauses (scaled) ---------------------------------------------------------------------------
constexpr long long kBeforeTransferMs = 100;   // a transfer command to the start of its send
constexpr long long kReconnectDelayMs = 2000;  // a closing command (board reset) to the next connect

// NAKs an upload sends for a missing block before it gives up (result 16).
constexpr int kMaxUploadNaks = 30;

// ---- connect ticks (ms between two, not scaled) -----------------------------------------------
constexpr uint32_t kConnectTickMs = 10;
constexpr uint32_t kSecureConnectTickMs = 12;

// Sent as a connect tick once the board is past its boot frames: ETX, which interrupts a
// console line or keeps the frame loader listening.
constexpr uint8_t kEtx = 0x03;

// ---- port ----------------------------------------------------------------------------------------
constexpr int kOpenDeliveryThreshold = 30;     // bytes gathered before a chunk is handed over
constexpr int kConnectedDeliveryThreshold = 0; // connected or in secure connect: every byte at once

// The one time-out of each state that has one (RestartStateTimer). State 17's NAK timer is
// periodic and not scaled (burnOptions.nakInterval).
struct StateTimeout {
  EngineState state;
  uint32_t event;
  long long ms;
};
constexpr StateTimeout kStateTimeouts[] = {
    {EngineState::kWaitStart, burn_event::kWaitC, kYmodemStepMs},
    {EngineState::kWaitHeaderAck, burn_event::kWaitHeaderAck, kYmodemStepMs},
    {EngineState::kSendingData, burn_event::kSending, kYmodemStepMs},
    {EngineState::kLastBlockSent, burn_event::kSending, kYmodemStepMs},
    {EngineState::kWaitImageReply, burn_event::kWaitReply, kReplyMs},
    {EngineState::kEfuseReadSent, burn_event::kWaitReply, kReplyMs},
    {EngineState::kUploadWaitHeader, burn_event::kWaitPacket, kPacketMs},
    {EngineState::kUploadWaitClosing, burn_event::kWaitPacket, kPacketMs},
    {EngineState::kUploadWaitReply, burn_event::kWaitPacket, kPacketMs},
    {EngineState::kExportSent, burn_event::kWaitPacket, kPacketMs},
    {EngineState::kImageCommandSent, burn_event::kWaitReply, kSlowReplyMs},
    {EngineState::kLockCommandSent, burn_event::kWaitReply, kSlowReplyMs},
    {EngineState::kResetCommandSent, burn_event::kWaitReply, kSlowReplyMs},
};

}  // namespace zentor::protocol
