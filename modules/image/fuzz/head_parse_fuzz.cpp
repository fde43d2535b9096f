// Head parsing over arbitrary bytes: no crash, no read beyond the buffer (ASan checks the
// latter; the input is copied into an exactly sized heap block so any overrun is caught).
#include <cstdint>
#include <cstring>
#include <memory>

#include "imagecore/head.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[size ? size : 1]);
  if (size) std::memcpy(copy.get(), data, size);
  imagecore::ByteView view(copy.get(), size);

  imagecore::Head h;
  try {
    imagecore::parse_into(view, h);
  } catch (const imagecore::ShortRead&) {
    return 0;
  }
  // A head parsed whole serialises back to its own bytes (the package included when marked).
  imagecore::Bytes out = imagecore::serialise(h);
  if (out.size() > size || std::memcmp(out.data(), copy.get(), out.size()) != 0) __builtin_trap();
  return 0;
}
