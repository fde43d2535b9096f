#pragma once
// The service's connection to its peer: a Unix-domain stream socket in a private folder.
#include <cstdint>
#include <string>

namespace zapp {

// Connects to <peerSocketDir()>/zentor-peer-<n>.sock after checking that the folder is a real
// directory owned by us with no group or other access, and that the listening process runs
// under our uid. Returns the socket, or -1 with the reason in `error`.
int connectPeer(uint32_t peerNumber, std::string& error);

// Folder and peer checks, for tests.
bool checkPeerDir(const std::string& dir, std::string& error);

}  // namespace zapp
