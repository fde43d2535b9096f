/*
 * Picks the folder for the peer's Unix socket and names a socket in it per peer number. The folder
 * is $XDG_RUNTIME_DIR/zentor when that variable is set and non-empty, otherwise a per-uid folder
 * under the temp directory or /tmp.
 */
#include "zapp/paths.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace zapp {

std::string peerSocketDir() {
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) return std::string(x) + "/zentor";
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return (tmp / ("zentor-" + std::to_string(::getuid()))).string();
}

std::string peerSocketPath(uint32_t peerNumber) {
  // Example: peer 7 with XDG_RUNTIME_DIR=/r gives /r/zentor/zentor-peer-7.sock.
  return peerSocketDir() + "/zentor-peer-" + std::to_string(peerNumber) + ".sock";
}

}  // namespace zapp
