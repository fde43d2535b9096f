#pragma once
// Path tests for image bodies, head files and key files. Reading, hashing and the atomic head
// file write are the modules' shared ones (mcore/files.hpp).
#include <cstdint>
#include <string>


namespace imagecore {

// Existence follows symlinks; "" and any error (embedded NUL, permission, loop) count as absent;
// a folder exists.
bool path_exists(const std::string& path);
bool is_folder(const std::string& path);
// Exists and is a regular file (the test before any read: a FIFO, device or folder counts as
// missing, so nothing ever blocks on it).
bool is_usable_file(const std::string& path);
// What a path names when it exists but is neither a regular file nor a folder ("a FIFO", "a
// character device", ...): nothing that can be read whole without the risk of blocking or never
// ending. nullptr for a regular file, a folder or a path that is absent as above.
const char* special_file_kind(const std::string& path);
// Size of what stat reports, -1 on error.
std::int64_t file_size(const std::string& path);

}  // namespace imagecore
