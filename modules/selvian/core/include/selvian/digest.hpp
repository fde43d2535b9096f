// Configuration fingerprint: SHA-256 of a file's exact bytes, and the escaped text form of a
// digest used in the configuration log lines. No Python here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace selvian {

using Sha256 = std::array<std::uint8_t, 32>;

// SHA-256 of everything the file holds, read to end of file in 64 KiB chunks (a file that grows
// or shrinks while it is read is hashed as read). nullopt when it cannot be opened or read,
// a folder included.
std::optional<Sha256> sha256_file(const std::string& path);

// SHA-256 of a buffer (tests and small callers).
Sha256 sha256_bytes(const std::uint8_t* data, std::size_t len);

// The whole content of a file, read to end of file. nullopt when it cannot be opened or read.
std::optional<std::vector<std::uint8_t>> read_whole_file(const std::string& path);

// "b'\x01\x02...'": every byte as a backslash, 'x' and two lower-case hex digits.
std::string hex_escaped(const std::uint8_t* data, std::size_t len);

}  // namespace selvian
