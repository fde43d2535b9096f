#pragma once
// Hex text of byte strings, built into one reserved buffer.
#include <cstddef>
#include <cstdint>
#include <string>

namespace mcore {

// Two lower-case digits per byte, no prefix or separator ("01ab").
std::string hex_lower(const std::uint8_t* data, std::size_t len);
void append_hex_lower(std::string& out, const std::uint8_t* data, std::size_t len);

// Python's repr-like escaped form of every byte: b'\x01\xab' (empty: b'').
std::string hex_escaped(const std::uint8_t* data, std::size_t len);

}  // namespace mcore
