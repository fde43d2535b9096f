#pragma once
// File reading shared by the modules: reading (and hashing) whole files without blocking on a
// FIFO. Paths are file-system bytes (os.fsencode). Atomic replacement is zcommon/replace_file.hpp.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mcore/sha256.hpp"
#include "zcommon/regular_file.hpp"

namespace mcore {

// The most a key file is read up to: a PEM key is a few hundred bytes. A larger file is no key
// file and is refused by its size, before the key package would read it whole.
constexpr std::uint64_t kMaxKeyFileBytes = std::uint64_t{64} << 10;

// An open file for reading.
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
  // Reads up to limit bytes (to end of file for UINT64_MAX) in chunks, hashing them; returns
  // the count read.
  std::uint64_t hash_up_to(std::uint64_t limit, Sha256& hash, std::size_t chunk = 1 << 20);

 private:
  int fd_ = -1;
};

// Opens path for reading, never blocking. "" and an embedded NUL give no file; anything but a
// regular file (a folder, a FIFO, a device) is refused like a missing one, and never opened.
ReadFile open_for_read(const std::string& path);

// Why an input file was refused, for callers that tell a missing file from one of the wrong kind.
// A path that cannot be looked up for another reason than its absence (a folder on the way that
// may not be searched) is Missing.
using InputRefusal = zcommon::FileRefusal;
struct InputFile {
  ReadFile file;
  InputRefusal refusal = InputRefusal::Missing;
};
// open_for_read with the reason of a refusal.
InputFile open_input(const std::string& path);

// The whole content of an open file, read to end of file. Throws std::system_error on a read
// error.
std::vector<std::uint8_t> read_rest(ReadFile& f);

// Whether path itself (not what a link there points to) is a folder: no file can replace it.
bool is_folder_entry(const std::string& path);

// SHA-256 of everything the file holds, read to end of file (a file that grows or shrinks while
// it is read is hashed as read). nullopt when it cannot be opened or read, a folder included.
std::optional<Digest> sha256_file(const std::string& path);

// The whole content of a file, read to end of file; nullopt as for sha256_file.
std::optional<std::vector<std::uint8_t>> read_whole_file(const std::string& path);

}  // namespace mcore
