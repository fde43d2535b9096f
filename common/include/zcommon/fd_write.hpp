#pragma once
// Writing a whole buffer to a descriptor.
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace zcommon {

// Writes all n bytes, going on after short writes and EINTR. false on an error; errno tells which
// (EPIPE when the reader went away).
inline bool write_all(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace zcommon
