#pragma once
// File access for image bodies and head files.
#include <cstdint>
#include <string>

#include "imagecore/bytes.hpp"
#include "imagecore/sha256.hpp"

namespace imagecore {

// Existence follows symlinks; "" and any error (embedded NUL, permission, loop) count as absent;
// a folder exists.
bool path_exists(const std::string& path);
bool is_folder(const std::string& path);
// Exists and is not a folder (the key-file test).
bool is_usable_file(const std::string& path);
// Size of what stat reports, -1 on error.
std::int64_t file_size(const std::string& path);

// An open file for reading. open_for_read refuses folders (as the read of a folder would fail)
// and never blocks on a FIFO.
class ReadFile {
 public:
  ReadFile() = default;
  explicit ReadFile(int fd) : fd_(fd) {}
  ~ReadFile();
  ReadFile(ReadFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ReadFile& operator=(ReadFile&& o) noexcept;
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // stat size at the time of the call (0 for non-regular files)
  std::uint64_t size() const;
  // Reads until cap bytes or end of file; returns the count. Throws std::system_error on a read
  // error. When hash is given every byte read is fed to it.
  std::size_t read_into(std::uint8_t* buf, std::size_t cap, Sha256* hash = nullptr);
  // Reads up to limit bytes in chunks, hashing them; returns the count read.
  std::uint64_t hash_up_to(std::uint64_t limit, Sha256& hash, std::size_t chunk = 1 << 20);

 private:
  int fd_ = -1;
};
ReadFile open_for_read(const std::string& path);

// Replaces path with data atomically: a temporary file in the same folder, written, fsync'd and
// renamed over path. A symlink at path is replaced, not followed. On failure the temporary file
// is removed, the old file is left intact and false is returned (errno_out holds the cause).
bool atomic_replace(const std::string& path, ByteView data, int* errno_out = nullptr);

}  // namespace imagecore
