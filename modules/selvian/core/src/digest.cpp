/*
 * Hashes a file with OpenSSL's SHA-256 and reads a whole file into memory, both through one
 * chunked reader. An owning descriptor closes the file on every return path. A small formatter
 * renders bytes as an escaped literal.
 */
#include "selvian/digest.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace selvian {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

// Owns an open descriptor and closes it when it goes out of scope. It cannot be copied, so the
// descriptor is never closed twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Reads `fd` to end of file, handing each chunk to `sink`; false on a read error.
template <class Sink>
bool read_all(int fd, Sink&& sink) {
  // The buffer is on the heap to keep 64 KiB off the stack. Reads interrupted by a signal are
  // retried, and a read of zero bytes marks end of file.
  std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[kChunk]);
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    sink(buf.get(), static_cast<std::size_t>(n));
  }
}

using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

}  // namespace

std::optional<Sha256> sha256_file(const std::string& path) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return std::nullopt;
  MdCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  bool update_ok = true;
  // A failed digest update does not stop the reading. It is recorded and checked once the read has
  // finished.
  bool read_ok = read_all(f.fd, [&](const std::uint8_t* p, std::size_t n) {
    if (EVP_DigestUpdate(ctx.get(), p, n) != 1) update_ok = false;
  });
  if (!read_ok || !update_ok) return std::nullopt;
  Sha256 out{};
  unsigned int len = 0;
  // A digest whose reported length is not 32 bytes is treated as a failure.
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) return std::nullopt;
  return out;
}

Sha256 sha256_bytes(const std::uint8_t* data, std::size_t len) {
  Sha256 out{};
  unsigned int olen = 0;
  EVP_Digest(data, len, out.data(), &olen, EVP_sha256(), nullptr);
  return out;
}

std::optional<std::vector<std::uint8_t>> read_whole_file(const std::string& path) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  bool ok = read_all(f.fd, [&](const std::uint8_t* p, std::size_t n) { out.insert(out.end(), p, p + n); });
  if (!ok) return std::nullopt;
  return out;
}

std::string hex_escaped(const std::uint8_t* data, std::size_t len) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The reserved size is 2 for the opening b', 4 per byte and 1 for the closing quote. For
  // example, byte 0xA5 becomes \xa5: the high nibble 10 gives 'a' and the low nibble 5 gives '5'.
  out.reserve(3 + 4 * len);
  out += "b'";
  for (std::size_t i = 0; i < len; ++i) {
    out += '\\';
    out += 'x';
    out += digits[data[i] >> 4];
    out += digits[data[i] & 0xF];
  }
  out += '\'';
  return out;
}

}  // namespace selvian
