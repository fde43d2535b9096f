#pragma once
#include <cstdint>
#include <string>

namespace zapp {

// Folder of the peer sockets: $XDG_RUNTIME_DIR/zentor, else <tmp>/zentor-<uid>.
std::string peerSocketDir();
std::string peerSocketPath(uint32_t peerNumber);

}  // namespace zapp
