// zentor-pkggen: writes a firmware package (or a plain seeded image) for process tests.
//
//   zentor-pkggen OUT (--v1 | --v2 | --plain SIZE:SEED) [--name PKG]
//       [--image NAME:TYPE:ADDR:BURNSIZE:SIZE:SEED[:OFFSET]]... [--loader NAME:CODE:D[:ADDR]]...
//       [--images-at OFF] [--count N] [--count-ffff] [--truncate LEN] [--flip-crc]
//       [--flip-table-byte I] [--flip-image-byte I] [--entry-past-eof] [--name-without-nul]
//
// Numbers are decimal or 0x-hex. Prints one line per entry: name offset length addr size type.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pkggen/pkg_builder.hpp"

namespace {
// Empty fields between colons are kept, but a trailing empty field is not: "a::b" gives three
// parts, "a:" gives one.
std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string part;
  while (std::getline(ss, part, ':')) out.push_back(part);
  return out;
}
// Base 0 accepts decimal, 0x-hex and leading-zero octal; text that does not parse gives 0 without
// an error.
unsigned long Num(const std::string& s) { return std::strtoul(s.c_str(), nullptr, 0); }
[[noreturn]] void Usage() {
  std::fprintf(stderr, "usage: zentor-pkggen OUT (--v1|--v2|--plain SIZE:SEED) [options]\n");
  // Every malformed command line exits with status 2.
  std::exit(2);
}
}  // namespace

int main(int argc, char** argv) {
  // At least OUT and one mode argument are needed.
  if (argc < 3) Usage();
  const std::string out = argv[1];
  int version = 0;
  std::vector<std::string> args(argv + 2, argv + argc);
  // First pass: picks the package version (the last --v1 or --v2 wins) and handles --plain on its
  // own, before any other argument is checked.
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--v1") version = 1;
    else if (args[i] == "--v2") version = 2;
    else if (args[i] == "--plain" && i + 1 < args.size()) {
      auto f = Split(args[i + 1]);
      if (f.size() != 2) Usage();
      const auto b = pkggen::SeededBytes(Num(f[0]), static_cast<uint32_t>(Num(f[1])));
      std::ofstream o(out, std::ios::binary | std::ios::trunc);
      o.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
      // Exit status 1 when opening or writing the output file failed.
      return o ? 0 : 1;
    }
  }
  if (!version) Usage();
  pkggen::PkgBuilder b(version);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Consumes the argument after the current flag by advancing the loop index; a flag at the end
    // of the line goes to Usage.
    auto next = [&]() -> const std::string& {
      if (i + 1 >= args.size()) Usage();
      return args[++i];
    };
    // The version flags were already handled in the first pass.
    if (a == "--v1" || a == "--v2") continue;
    else if (a == "--name") b.name(next());
    else if (a == "--image") {
      auto f = Split(next());
      // Six fields are required; a seventh, when present, fixes the image's offset instead of
      // packing it.
      if (f.size() < 6) Usage();
      pkggen::Image img;
      img.name = f[0];
      // strtol rather than Num, so a negative type is accepted.
      img.type = static_cast<int32_t>(std::strtol(f[1].c_str(), nullptr, 0));
      img.burnAddr = static_cast<uint32_t>(Num(f[2]));
      img.burnSize = static_cast<uint32_t>(Num(f[3]));
      img.size = Num(f[4]);
      img.seed = static_cast<uint32_t>(Num(f[5]));
      if (f.size() > 6) img.offset = static_cast<uint32_t>(Num(f[6]));
      b.add(img);
    } else if (a == "--loader") {
      auto f = Split(next());
      if (f.size() < 3) Usage();
      b.loader(f[0], static_cast<uint8_t>(Num(f[1])), static_cast<uint32_t>(Num(f[2])),
               f.size() > 3 ? static_cast<uint32_t>(Num(f[3])) : 0);
    } else if (a == "--images-at") b.imagesAt(static_cast<uint32_t>(Num(next())));
    else if (a == "--count") b.count(static_cast<uint16_t>(Num(next())));
    else if (a == "--count-ffff") b.countFFFF();
    else if (a == "--truncate") b.truncate(Num(next()));
    else if (a == "--flip-crc") b.flipCrc();
    else if (a == "--flip-table-byte") b.flipTableByte(Num(next()));
    else if (a == "--flip-image-byte") b.flipImageByte(Num(next()));
    else if (a == "--entry-past-eof") b.entryPastEof();
    else if (a == "--name-without-nul") b.nameWithoutNul();
    else Usage();
  }
  try {
    // write() throws when the file cannot be written; that becomes status 1.
    b.write(out);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zentor-pkggen: %s\n", e.what());
    return 1;
  }
  // After a successful write, prints one line per entry as the package reader should report it,
  // including names cut at the field limit.
  for (const auto& e : b.entries())
    std::printf("%s %u %u %u %u %d\n", e.name.c_str(), e.offset, e.length, e.burnAddr, e.burnSize, e.type);
  return 0;
}
