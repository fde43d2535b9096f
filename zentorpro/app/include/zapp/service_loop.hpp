#pragma once
#include <cstdint>

#include "zapp/service_core.hpp"

namespace zapp {

// Bytes the service holds for a slow peer before it gives up on it.
constexpr size_t kMaxPeerBacklog = 1u << 20;

// Runs the service over an already connected socket until the peer asks to exit, goes away,
// or a stop signal arrives; the engine is destroyed before it returns. Takes the socket.
void runServiceOnSocket(int fd, uint32_t ownHandle, ServiceEngineFactory factory);

// Connects to the peer named by "-server:"; a refused or missing peer gives one stderr line.
void runService(uint32_t peerNumber, ServiceEngineFactory factory);

// Set from a SIGINT/SIGTERM handler: ends the service loop or the job wait.
void requestStop();
bool stopRequested();
// Installs the SIGINT/SIGTERM handlers that call requestStop().
void installStopSignals();

}  // namespace zapp
