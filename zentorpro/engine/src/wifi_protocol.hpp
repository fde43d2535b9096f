#pragma once
// The frame engine's protocol constants (the frames themselves are built in zentor/frames.hpp;
// the shared time-outs and the state time-out table are in burn_protocol.hpp).
#include <cstddef>
#include <cstdint>

#include "burn_protocol.hpp"
#include "zentor/port_settings.hpp"

namespace zentor::wifi {

// ---- time-outs and pauses (ms, scaled) -------------------------------------------------------
constexpr long long kUploadStartMs = 3000;   // an accepted export reply to the upload's first 'C'
constexpr long long kAllDoneMs = 200;        // the last image's reply (no auto burn) to the closing lines
constexpr long long kBeforeListMs = 100;     // an accepted connect to the first command of the list

// ---- connect ------------------------------------------------------------------------------------
// Bytes gathered before a chunk is handed over while a ROM-boot or flash-boot connect runs:
// enough for a reply frame or the flash marker.
constexpr int kConnectDeliveryThreshold = 20;
// A flash-boot board announces itself with this marker.
constexpr uint8_t kFlashMarker[4] = {0xEF, 0xBE, 0xAD, 0xDE};
// Line settings of a ROM-boot connect: the board's ROM listens at 115200 8N1.
constexpr PortSettings kRomBootLine{115200, 8, stop_bits::kOne, parity_letter::kNone, flow_control::kNone};

// ---- commands -----------------------------------------------------------------------------------
// Bytes of a command-list frame that are sent at most.
constexpr size_t kMaxFrameBytes = 100;

}  // namespace zentor::wifi
