// Replacing a small file whole: temporary file in the same folder, fsync, rename over the
// target. A reader sees the old content or the new one, never a partial file, and a symlink
// planted at the target is replaced rather than written through.
#pragma once

#include <cstdint>
#include <string>

namespace selvian {

struct ReplaceResult {
  bool ok = false;
  int error = 0;  // errno of the failing step when !ok
};

// Writes `len` bytes to `path` atomically. On failure the temporary file is removed and the old
// file is left as it was.
ReplaceResult replace_file_atomically(const std::string& path, const std::uint8_t* data,
                                      std::size_t len);

}  // namespace selvian
