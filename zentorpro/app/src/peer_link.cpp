/*
 * Opens the client side of the peer's Unix stream socket. It first checks that the socket's folder
 * is private, and it keeps the connection only when the listening process runs under this
 * process's effective uid. On any failure it fills error, closes any socket it opened and returns
 * -1.
 */
#include "zapp/peer_link.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "zapp/paths.hpp"
#include "zentor/private_dir.hpp"

namespace zapp {

bool checkPeerDir(const std::string& dir, std::string& error) {
  // PrivateDirProblem returns an empty string when the folder passes; the octal mask 077 covers
  // the group and other permission bits.
  error = zentor::PrivateDirProblem(dir, "peer folder", 077);
  return error.empty();
}

int connectPeer(uint32_t peerNumber, std::string& error) {
  const std::string dir = peerSocketDir();
  if (!checkPeerDir(dir, error)) return -1;
  const std::string path = peerSocketPath(peerNumber);
  sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // sun_path must hold the path plus the terminator that the next copy includes.
  if (path.size() >= sizeof(addr.sun_path)) {
    error = "peer socket path too long: " + path;
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    error = "cannot connect to peer " + path + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  ucred cred {};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) {
    error = std::string("peer credentials: ") + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  // SO_PEERCRED gives the credentials of the process that owns the listening end.
  if (cred.uid != ::geteuid()) {
    error = "peer on " + path + " runs under uid " + std::to_string(cred.uid) + ", refused";
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace zapp
