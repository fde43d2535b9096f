// Firmware-package reader and loader check on arbitrary file contents.
#include <cstdint>
#include <string>

#include "fuzz_scratch.hpp"
#include "zentor/package.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = zfuzz::Scratch::get().write("pkg.fwpkg", data, size);

  zentor::BinList list;
  std::string name;
  zentor::ParseFirmwarePackage(path, list, name);
  if (list.size() > 255 || name.size() > 259) __builtin_trap();
  for (const auto& b : list) {
    if (b.path != path) __builtin_trap();
    // Offsets, lengths and block distances come from the file: all must be checked before use.
    for (uint32_t code : {0u, 66u, size ? data[0] : 1u}) (void)zentor::CheckPackageImage(b, code);
    zentor::BinInfo loader = b;
    loader.type = 0;
    (void)zentor::CheckPackageImage(loader, 66);
    (void)b.displayName();
  }
  return 0;
}
