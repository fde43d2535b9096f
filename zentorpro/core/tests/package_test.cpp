/*
 * Tests the firmware package reader against packages built by PkgBuilder. It covers byte-exact
 * headers and entry tables for both versions, the refusals for bad counts, short tables and CRC
 * mismatches, and the fallback that reads any other file as one plain image. It also checks loader
 * counting across repeated reads and the signed decimal text in BinInfo fields. Each test writes
 * bytes into a TempDir, reads them through Parse and compares the list, the package name and the
 * messages. The last test drives the fixture program when ZENTOR_PKGGEN is defined.
 */
#include "zentor/package.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "pkggen/pkg_builder.hpp"
#include "test_hex.hpp"
#include "ztest/process.hpp"

using namespace zentor;
using pkggen::Image;
using pkggen::PkgBuilder;

namespace {

using ztest::TempDir;

// Truncates the file because the table test reuses one path, and a shorter case must not keep the
// tail of a longer one.
void WriteBytes(const std::string& path, const std::vector<uint8_t>& b) {
  std::ofstream o(path, std::ios::binary | std::ios::trunc);
  o.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Fixture images share one burn address and burn size. Only the name, the type, the length and the
// seed of the generated bytes vary.
Image Img(const std::string& name, int32_t type, size_t size, uint32_t seed = 1) {
  Image i;
  i.name = name;
  i.type = type;
  i.burnAddr = 0x10000;
  i.burnSize = 0x1000;
  i.size = size;
  i.seed = seed;
  return i;
}

struct Parsed {
  BinList list;
  std::string pkgName;
  std::vector<std::string> msgs;
};

// Starts from the given list because the reader adds to whatever is already there. The
// missing-file and loader-count tests rely on this.
Parsed Parse(const std::string& path, BinList start = {}) {
  Parsed p;
  p.list = std::move(start);
  p.msgs = ParseFirmwarePackage(path, p.list, p.pkgName);
  return p;
}

std::vector<std::string> Names(const BinList& l) {
  std::vector<std::string> n;
  for (const auto& b : l) n.push_back(b.name);
  return n;
}

using Msgs = std::vector<std::string>;

}  // namespace

// An empty version-1 package is just its 12-byte header. One 16-byte image at offset 64 gives 12
// header bytes, then one 52-byte entry (a zero-padded 32-byte name area and 20 field bytes), then
// the image: 12 + 52 + 16 = 80 bytes.
TEST(Package, WorkedExamplesAreByteExact) {
  EXPECT_EQ(PkgBuilder(1).bytes(), Hex("DF AD BE EF 00 00 00 00 00 00 00 00"));

  Image app;
  app.name = "app";
  app.type = 1;
  app.burnAddr = 0x10000;
  app.burnSize = 0x1000;
  app.bytes = std::vector<uint8_t>(16, 0xAB);
  app.offset = 64;
  const auto v1 = PkgBuilder(1).add(app).bytes();
  EXPECT_EQ(std::vector<uint8_t>(v1.begin(), v1.begin() + 12), Hex("DF AD BE EF 20 74 01 00 00 00 00 00"));
  std::vector<uint8_t> entry = Hex("61 70 70");
  entry.resize(32, 0);
  const auto fields = Hex("40 00 00 00 10 00 00 00 00 00 01 00 00 10 00 00 01 00 00 00");
  entry.insert(entry.end(), fields.begin(), fields.end());
  EXPECT_EQ(std::vector<uint8_t>(v1.begin() + 12, v1.begin() + 64), entry);
  EXPECT_EQ(v1.size(), 80u);

  // An empty version-2 package is 272 bytes; it reads back with its name set and an empty list.
  const auto v2 = PkgBuilder(2).name("pkg").bytes();
  ASSERT_EQ(v2.size(), 272u);
  EXPECT_EQ(std::vector<uint8_t>(v2.begin(), v2.begin() + 16), Hex("DD AD BE EF 48 38 00 00 00 00 00 00 70 6B 67 00"));

  TempDir dir;
  WriteBytes(dir.file("v1.fwpkg"), v1);
  const Parsed p = Parse(dir.file("v1.fwpkg"));
  EXPECT_TRUE(p.msgs.empty());
  ASSERT_EQ(p.list.size(), 1u);
  // Every number in a row is decimal text, so a burn address of 0x10000 appears as "65536" and a
  // burn size of 0x1000 as "4096".
  BinInfo row;
  row.path = dir.file("v1.fwpkg");
  row.name = "app";
  row.fileIndex = "64";
  row.fileSize = "16";
  row.burnAddr = "65536";
  row.burnSize = "4096";
  row.type = 1;
  EXPECT_EQ(p.list[0], row);

  WriteBytes(dir.file("v2.fwpkg"), v2);
  const Parsed q = Parse(dir.file("v2.fwpkg"));
  EXPECT_TRUE(q.msgs.empty());
  EXPECT_TRUE(q.list.empty());
  EXPECT_EQ(q.pkgName, "pkg");
}

// Loaders (type 0) come out first in reverse file order, and the rest follow in file order. A
// count of 256, a table cut short, or a file too short for its header gives kTooManyImage and an
// empty list. Damage to the table, to a version-2 name or to its reserved word gives kCrcError; a
// flipped image byte goes unnoticed. A version-1 name keeps at most 31 characters and a version-2
// name at most 259.
TEST(Package, FixtureTable) {
  TempDir dir;
  const std::string big259(259, 'L');
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    Msgs msgs;
    std::vector<std::string> names;  // list order after the read
  } cases[] = {
      {"empty v1", PkgBuilder(1).bytes(), {}, {}},
      {"types 1 0 2 0", PkgBuilder(1).add(Img("a", 1, 10)).add(Img("l1", 0, 30)).add(Img("b", 2, 5)).add(Img("l2", 0, 30)).bytes(),
       {}, {"l2", "l1", "a", "b"}},
      {"count 256", PkgBuilder(1).add(Img("a", 1, 10)).count(256).bytes(), {pkgmsg::kTooManyImage}, {}},
      {"v2 count 256", PkgBuilder(2).add(Img("a", 1, 10)).count(256).bytes(), {pkgmsg::kTooManyImage}, {}},
      {"table cut short", PkgBuilder(1).add(Img("a", 1, 0)).add(Img("b", 1, 0)).truncate(12 + 52 + 20).bytes(),
       {pkgmsg::kTooManyImage}, {}},
      {"v2 table cut short", PkgBuilder(2).add(Img("a", 1, 0)).truncate(272 + 279).bytes(), {pkgmsg::kTooManyImage}, {}},
      {"v1 magic, 7 bytes", Hex("DF AD BE EF 00 00 00"), {pkgmsg::kTooManyImage}, {}},
      {"v2 magic, 4 bytes", Hex("DD AD BE EF"), {pkgmsg::kTooManyImage}, {}},
      {"CRC flipped", PkgBuilder(1).add(Img("a", 1, 10)).flipCrc().bytes(), {pkgmsg::kCrcError}, {}},
      {"table byte flipped", PkgBuilder(1).add(Img("a", 1, 10)).flipTableByte(20).bytes(), {pkgmsg::kCrcError}, {}},
      {"v2 name byte flipped", PkgBuilder(2).name("p").add(Img("a", 1, 10)).flipTableByte(8).bytes(), {pkgmsg::kCrcError}, {}},
      {"reserved word flipped", PkgBuilder(2).add(Img("a", 1, 10)).flipTableByte(3).bytes(), {pkgmsg::kCrcError}, {}},
      {"image byte flipped", PkgBuilder(1).add(Img("a", 1, 10)).flipImageByte(3).bytes(), {}, {"a"}},
      {"count 255 accepted", [] {
         // Each image gets its own seed, so the 255 images differ. 255 is the largest count that
         // reads without a message.
         PkgBuilder b(1);
         for (int i = 0; i < 255; ++i) b.add(Img("i" + std::to_string(i), 1, 1, static_cast<uint32_t>(i + 1)));
         return b.bytes();
       }(), {}, {}},
      {"v1 name without NUL", PkgBuilder(1).add(Img(std::string(32, 'q'), 1, 4)).bytes(), {}, {std::string(31, 'q')}},
      {"v1 name knob", PkgBuilder(1).add(Img("ab", 1, 4)).nameWithoutNul().bytes(), {}, {"ab" + std::string(29, 'N')}},
      {"v2 259-character name", PkgBuilder(2).name("P").add(Img(big259, 1, 4)).bytes(), {}, {big259}},
      {"v2 260 bytes without NUL", PkgBuilder(2).add(Img(big259 + "X", 1, 4)).bytes(), {}, {big259}},
  };
  for (const auto& c : cases) {
    const std::string path = dir.file("case.fwpkg");
    WriteBytes(path, c.file);
    const Parsed p = Parse(path);
    EXPECT_EQ(p.msgs, c.msgs) << c.what;
    // This case lists no names, so only its 255 rows are counted.
    if (std::string(c.what) == "count 255 accepted") {
      EXPECT_EQ(p.list.size(), 255u);
      continue;
    }
    EXPECT_EQ(Names(p.list), c.names) << c.what;
  }
}

// A count of 0xFFFF, plain data, an empty file and three bytes of a magic all fall back to one
// type-1 row for the whole file. That row has the file size as its length text, a burn size of
// "0x200000", no name, no package name and no message.
TEST(Package, PlainImagesAndCountFFFF) {
  TempDir dir;
  struct Case { const char* what; std::vector<uint8_t> file; } cases[] = {
      {"v1 count FFFF", PkgBuilder(1).add(Img("a", 0, 100)).countFFFF().bytes()},
      {"v2 count FFFF", PkgBuilder(2).name("x").add(Img("a", 0, 100)).countFFFF().bytes()},
      {"plain bin", pkggen::SeededBytes(5000, 3)},
      {"empty file", {}},
      {"three bytes", Hex("DF AD BE")},
  };
  for (const auto& c : cases) {
    const std::string path = dir.file("img.bin");
    WriteBytes(path, c.file);
    const Parsed p = Parse(path);
    EXPECT_TRUE(p.msgs.empty()) << c.what;
    ASSERT_EQ(p.list.size(), 1u) << c.what;
    BinInfo row;
    row.path = path;
    row.fileSize = std::to_string(c.file.size());
    row.burnSize = "0x200000";
    EXPECT_EQ(p.list[0], row) << c.what;
    EXPECT_EQ(p.list[0].type, 1) << c.what;
    EXPECT_EQ(p.pkgName, "") << c.what;
  }
}

// A missing path, a 256 MiB sparse file and a folder each leave the given list as it was, with no
// message.
TEST(Package, NothingForMissingOrHugeFiles) {
  TempDir dir;
  BinList keep(1);
  keep[0].name = "kept";
  Parsed p = Parse(dir.file("missing.fwpkg"), keep);
  EXPECT_TRUE(p.msgs.empty());
  EXPECT_EQ(p.list, keep);

  const std::string sparse = dir.file("sparse.bin");
  { std::ofstream o(sparse); }
  ASSERT_EQ(::truncate(sparse.c_str(), 0x10000000), 0);
  p = Parse(sparse, keep);
  EXPECT_TRUE(p.msgs.empty());
  EXPECT_EQ(p.list, keep);

  p = Parse(dir.file(""), keep);  // a folder is no image
  EXPECT_TRUE(p.msgs.empty());
  EXPECT_EQ(p.list, keep);
}

TEST(Package, LoaderCountAcrossReads) {
  TempDir dir;
  const std::string one = dir.file("one.fwpkg");
  PkgBuilder(1).loader("ldr", 66, 0).write(one);
  BinList list;
  std::string name;
  EXPECT_EQ(ParseFirmwarePackage(one, list, name), Msgs{});
  EXPECT_EQ(ParseFirmwarePackage(one, list, name), Msgs{});
  // The third loader is one too many. The message appears, yet the loader is still added, which
  // makes three rows.
  EXPECT_EQ(ParseFirmwarePackage(one, list, name), Msgs{pkgmsg::kTooManyLoader});
  EXPECT_EQ(list.size(), 3u);

  // A failed read still counts the loaders already in the list.
  const std::string bad = dir.file("bad.fwpkg");
  PkgBuilder(1).add(Img("a", 1, 10)).flipCrc().write(bad);
  // The CRC failure adds no row, but the loader count is still checked over the three loaders
  // already listed, so both messages come back.
  EXPECT_EQ(ParseFirmwarePackage(bad, list, name), (Msgs{pkgmsg::kCrcError, pkgmsg::kTooManyLoader}));
  EXPECT_EQ(list.size(), 3u);
}

TEST(Package, EntryFieldsAsSignedDecimalText) {
  TempDir dir;
  // The builder cannot place an image at 0x80000000: patch the table and its CRC by hand.
  PkgBuilder b(1);
  b.add(Img("near", 1, 8));
  auto bytes = b.bytes();
  bytes[12 + 32] = 0x00;
  bytes[12 + 35] = 0x80;  // offset 0x80000000
  bytes[12 + 40] = 0xFF;
  bytes[12 + 41] = 0xFF;
  bytes[12 + 42] = 0xFF;
  bytes[12 + 43] = 0xFF;  // burn address 0xFFFFFFFF
  // The CRC covers everything from byte 6 to the end of the only entry, 6 header bytes plus 52,
  // and is stored low byte first in bytes 4 and 5.
  const uint16_t crc = pkggen::Crc16(bytes.data() + 6, 52 + 6);
  bytes[4] = static_cast<uint8_t>(crc);
  bytes[5] = static_cast<uint8_t>(crc >> 8);
  WriteBytes(dir.file("far.fwpkg"), bytes);
  const Parsed p = Parse(dir.file("far.fwpkg"));
  ASSERT_EQ(p.list.size(), 1u);
  // Row text is the field read as int32_t, so 0x80000000 shows as "-2147483648" and 0xFFFFFFFF as
  // "-1". The Value accessors turn the text back into the unsigned number.
  EXPECT_EQ(p.list[0].fileIndex, "-2147483648");
  EXPECT_EQ(p.list[0].FileIndexValue(), 0x80000000u);
  EXPECT_EQ(p.list[0].burnAddr, "-1");
  EXPECT_EQ(p.list[0].burnAddrValue(), 0xFFFFFFFFu);
}

TEST(Package, EntryPastEndOfFileStillParses) {
  TempDir dir;
  PkgBuilder b(1);
  b.add(Img("a", 1, 100)).entryPastEof();
  b.write(dir.file("p.fwpkg"));
  const Parsed p = Parse(dir.file("p.fwpkg"));
  EXPECT_TRUE(p.msgs.empty());
  ASSERT_EQ(p.list.size(), 1u);
  // The reader takes the entry's length of 100 + 4096 as written, with no message, even though it
  // runs past the end of the file.
  EXPECT_EQ(p.list[0].fileSizeValue(), 100u + 4096u);
}

// Forty seeded rounds build version-1 or version-2 packages of zero to five images. The images
// have types 0 to 13, lengths under 3000 and random burn fields, and every parsed row is compared
// with the builder's own entries.
TEST(Package, GeneratedPackagesParseBackFieldForField) {
  TempDir dir;
  std::mt19937 rng(5);
  for (int round = 0; round < 40; ++round) {
    const int version = 1 + static_cast<int>(rng() % 2);
    PkgBuilder b(version);
    if (version == 2) b.name("pkg" + std::to_string(round));
    const int n = static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) {
      Image img = Img("img" + std::to_string(i), static_cast<int32_t>(rng() % 14), rng() % 3000, rng());
      img.burnAddr = rng();
      img.burnSize = rng();
      b.add(img);
    }
    const std::string path = dir.file("g.fwpkg");
    b.write(path);
    const Parsed p = Parse(path);
    const auto entries = b.entries();
    size_t loaders = 0;
    for (const auto& e : entries) loaders += e.type == 0;
    // More than two loaders adds kTooManyLoader, yet every entry is still listed, as the size
    // check on the next line requires.
    EXPECT_EQ(p.msgs, loaders > 2 ? Msgs{pkgmsg::kTooManyLoader} : Msgs{});
    ASSERT_EQ(p.list.size(), entries.size());
    // Rebuild the expected order: loaders reversed at the front, the rest in file order.
    BinList expect;
    for (const auto& e : entries) {
      BinInfo r;
      r.path = path;
      r.name = e.name;
      r.fileIndex = std::to_string(static_cast<int32_t>(e.offset));
      r.fileSize = std::to_string(static_cast<int32_t>(e.length));
      r.burnAddr = std::to_string(static_cast<int32_t>(e.burnAddr));
      r.burnSize = std::to_string(static_cast<int32_t>(e.burnSize));
      r.type = e.type;
      if (r.type == 0) expect.insert(expect.begin(), r);
      else expect.push_back(r);
    }
    EXPECT_EQ(p.list, expect);
    if (version == 2) {
      EXPECT_EQ(p.pkgName, "pkg" + std::to_string(round));
    }
    // The image bytes lie where the entries say.
    std::ifstream in(path, std::ios::binary);
    for (size_t i = 0; i < entries.size(); ++i) {
      std::vector<uint8_t> got(entries[i].length);
      in.seekg(entries[i].offset);
      in.read(reinterpret_cast<char*>(got.data()), static_cast<std::streamsize>(got.size()));
      EXPECT_EQ(got, b.imageBytes(i));
    }
  }
}

// The list reads d0, code42, plain because loaders come first in reverse order. The loader built
// with 42 passes only for 42, and the one built with 0 passes for 0 or 66 but not 42. A type-1
// image never passes, and neither does a missing file or a head cut off by the end of the file.
TEST(CheckPackageImage, CaseTable) {
  TempDir dir;
  const std::string path = dir.file("l.fwpkg");
  PkgBuilder b(1);
  b.loader("code42", 42, 200).loader("d0", 0, 0).add(Img("plain", 1, 300));
  b.write(path);
  Parsed p = Parse(path);
  ASSERT_EQ(Names(p.list), (std::vector<std::string>{"d0", "code42", "plain"}));
  const BinInfo d0 = p.list[0], c42 = p.list[1], plain = p.list[2];
  BinInfo shortRead = c42;
  // Moves the entry to 20 bytes before the end of the file, so the head that CheckPackageImage
  // reads can't be read whole.
  shortRead.fileIndex = std::to_string(std::ifstream(path, std::ios::ate | std::ios::binary).tellg() - std::streamoff(20));
  BinInfo missing = c42;
  missing.path = dir.file("nope");
  BinInfo plainAsLoader = plain;
  plainAsLoader.type = 0;  // block offset from seeded bytes: almost surely past the end
  struct Case { const char* what; BinInfo info; uint32_t code; bool pass; } cases[] = {
      {"code match", c42, 42, true},
      {"code mismatch", c42, 43, false},
      {"d = 0, expected 66", d0, 66, true},
      {"d = 0, expected 0", d0, 0, true},
      {"d = 0, expected 42", d0, 42, false},
      {"type 1", plain, 42, false},
      {"type 1 with 66", plain, 66, false},
      {"short head read", shortRead, 42, false},
      {"missing file", missing, 42, false},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckPackageImage(c.info, c.code), c.pass) << c.what;

  // Block past the end of the file: a short read fails.
  const std::string cut = dir.file("cut.fwpkg");
  // The image starts at 12 + 52 = 64, right after the header and its one entry, and the file ends
  // 200 + 40 bytes after that start.
  PkgBuilder(1).loader("ldr", 42, 200).truncate(12 + 52 + 200 + 40).write(cut);
  BinInfo cutRow = c42;
  cutRow.path = cut;
  cutRow.fileIndex = std::to_string(12 + 52);
  EXPECT_FALSE(CheckPackageImage(cutRow, 42));
}

#ifdef ZENTOR_PKGGEN
// Runs the fixture program through the shell with the paths in single quotes, then checks that its
// command-line fields come back from the reader. The loader passes for code 66, burn size 0x1001
// reads as "4097", nv sits at 8192 with type 13, and app's 3000 bytes equal SeededBytes(3000, 9).
TEST(Package, FixtureProgramWritesWhatTheReaderExpects) {
  TempDir dir;
  const std::string out = dir.file("cli.fwpkg");
  const std::string cmd = std::string(ZENTOR_PKGGEN) + " '" + out +
                          "' --v2 --name line7 --loader ldr:66:64 --image app:1:0x10000:0x1001:3000:9"
                          " --image nv:13:0x3F0000:0x1000:100:4:8192 > '" + dir.file("entries.txt") + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const Parsed p = Parse(out);
  EXPECT_TRUE(p.msgs.empty());
  EXPECT_EQ(p.pkgName, "line7");
  ASSERT_EQ(Names(p.list), (std::vector<std::string>{"ldr", "app", "nv"}));
  EXPECT_TRUE(CheckPackageImage(p.list[0], 66));
  EXPECT_EQ(p.list[1].burnSize, "4097");
  EXPECT_EQ(p.list[2].fileIndex, "8192");
  EXPECT_EQ(p.list[2].type, 13);
  std::ifstream in(out, std::ios::binary);
  std::vector<uint8_t> app(3000);
  in.seekg(p.list[1].FileIndexValue());
  in.read(reinterpret_cast<char*>(app.data()), 3000);
  EXPECT_EQ(app, pkggen::SeededBytes(3000, 9));

  const std::string plain = dir.file("plain.bin");
  // A 5000-byte plain image reads back as one row of that length, and the CRC-flipped package
  // gives kCrcError.
  ASSERT_EQ(std::system((std::string(ZENTOR_PKGGEN) + " '" + plain + "' --plain 5000:3").c_str()), 0);
  EXPECT_EQ(Parse(plain).list.at(0).fileSize, "5000");
  const std::string broken = dir.file("broken.fwpkg");
  ASSERT_EQ(std::system((std::string(ZENTOR_PKGGEN) + " '" + broken + "' --v1 --image a:1:0:0:10:1 --flip-crc > /dev/null").c_str()), 0);
  EXPECT_EQ(Parse(broken).msgs, Msgs{pkgmsg::kCrcError});
}
#endif
