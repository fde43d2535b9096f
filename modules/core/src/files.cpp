/*
 * Reads regular files through a descriptor that ReadFile owns and closes when it is destroyed or
 * replaced. read_into fills a buffer until it is full or the file ends, feeding an optional Sha256
 * on the way. hash_up_to and read_rest build on it to hash or collect a file. open_input keeps the
 * reason a path was refused beside the file, open_for_read drops that reason, and sha256_file and
 * read_whole_file turn a refusal or a failure into no value.
 */
#include "mcore/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace mcore {

ReadFile::~ReadFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Closes the descriptor it held before taking the other's, and leaves the source at -1 so that
// only one object closes the file. A self-move keeps the file open.
ReadFile& ReadFile::operator=(ReadFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

std::uint64_t ReadFile::size() const {
  struct stat st;
  // A closed file, a failed fstat or anything but a regular file reports 0.
  if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

std::size_t ReadFile::read_into(std::uint8_t* buf, std::size_t cap, Sha256* hash) {
  std::size_t got = 0;
  while (got < cap) {
    // Each read asks for at most 1 GiB, and the loop goes on until cap bytes are in.
    std::size_t want = std::min(cap - got, std::size_t{1} << 30);
    ssize_t n = ::read(fd_, buf + got, want);
    if (n < 0) {
      // An interrupted read is retried; any other error throws with errno.
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "read");
    }
    // Only end of file ends the loop early, so a result below cap means the file is exhausted.
    if (n == 0) break;
    if (hash) hash->update(buf + got, static_cast<std::size_t>(n));
    got += static_cast<std::size_t>(n);
  }
  return got;
}

std::uint64_t ReadFile::hash_up_to(std::uint64_t limit, Sha256& hash, std::size_t chunk) {
  std::vector<std::uint8_t> buf(chunk);
  std::uint64_t total = 0;
  while (total < limit) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, limit - total));
    std::size_t n = read_into(buf.data(), want, &hash);
    total += n;
    // A short chunk means end of file: 5000 bytes with a chunk of 4096 are hashed as 4096 then
    // 904, and 5000 is returned.
    if (n < want) break;
  }
  return total;
}

InputFile open_input(const std::string& path) {
  const zcommon::OpenedFile f = zcommon::open_regular_file(path, zcommon::LookupRule{InputRefusal::Missing});
  InputFile in;
  in.file = ReadFile(f.fd);
  in.refusal = f.refusal;
  return in;
}

ReadFile open_for_read(const std::string& path) { return std::move(open_input(path).file); }

std::vector<std::uint8_t> read_rest(ReadFile& f) {
  std::vector<std::uint8_t> out;
  constexpr std::size_t kChunk = 64 * 1024;
  for (;;) {
    const std::size_t have = out.size();
    // Grows the buffer by 64 KiB, reads into the new tail and trims it back to what arrived.
    out.resize(have + kChunk);
    const std::size_t n = f.read_into(out.data() + have, kChunk);
    out.resize(have + n);
    if (n < kChunk) return out;
  }
}

bool is_folder_entry(const std::string& path) {
  struct stat st;
  // lstat looks at the entry itself, so a symbolic link to a folder does not count as a folder.
  return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<Digest> sha256_file(const std::string& path) {
  ReadFile f = open_for_read(path);
  if (!f.is_open()) return std::nullopt;
  try {
    Sha256 h;
    // UINT64_MAX as the limit hashes to end of file. A read error or a hashing failure gives no
    // digest.
    f.hash_up_to(UINT64_MAX, h, 64 * 1024);
    return h.finish();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::vector<std::uint8_t>> read_whole_file(const std::string& path) {
  ReadFile f = open_for_read(path);
  if (!f.is_open()) return std::nullopt;
  try {
    return read_rest(f);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

}  // namespace mcore
