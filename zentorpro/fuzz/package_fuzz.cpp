// Firmware-package reader and loader check on arbitrary file contents.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "zentor/package.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = [] {
    std::atexit([] { ::unlink(("/tmp/zentor-fuzz-pkg-" + std::to_string(::getpid()) + ".fwpkg").c_str()); });
    return "/tmp/zentor-fuzz-pkg-" + std::to_string(::getpid()) + ".fwpkg";
  }();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);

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
