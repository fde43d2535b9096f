// The frame engine's command list, built from image rows (no board needed).
#include <gtest/gtest.h>

#include "zentor/engine/wifi_burn_ctrl.hpp"
#include "zentor/frames.hpp"
#include "zentor/hex_bytes.hpp"

namespace {

using zentor::BinInfo;
using zentor::BinList;
using zentor::WifiBurnCtrl;

// Fills every field the command list reads; fileIndex is always "512", and the defaults give a
// 4096-byte file with a 0x1000 burn size at 0x10000.
BinInfo Row(const std::string& name, int type, const std::string& size = "4096",
            const std::string& burnSize = "0x1000", const std::string& addr = "0x10000",
            const std::string& path = "/pkg.fwpkg") {
  BinInfo b;
  b.path = path;
  b.name = name;
  b.fileIndex = "512";
  b.fileSize = size;
  b.burnAddr = addr;
  b.burnSize = burnSize;
  b.type = type;
  return b;
}

// Turns a command-list entry, which is held as hex text, back into the frame bytes.
std::vector<uint8_t> Bytes(const std::string& hex) {
  std::vector<uint8_t> out;
  zentor::HexToBytes(hex, out);
  return out;
}

// Reads a little-endian 32-bit field. The top byte is widened before the 24-bit shift, because a
// uint8_t promotes to int, and 0xF0 << 24 would not fit in int.
uint32_t U32(const std::vector<uint8_t>& f, size_t at) {
  return f[at] | (f[at + 1] << 8) | (f[at + 2] << 16) | (static_cast<uint32_t>(f[at + 3]) << 24);
}

struct Built {
  std::vector<std::string> list;
  std::vector<int32_t> types;
  BinList bins;
  std::vector<std::string> files;
};

// Options are set on the engine's worker through Run, and the filters are set before SetBinList.
// The snapshot is also taken inside Run, so it sees the list the worker built.
Built Build(const BinList& rows, int autoBurn, int eraseMode = 0, int onlyEraseAll = 0,
            std::vector<std::string> only = {}) {
  WifiBurnCtrl e;
  e.Run([&] {
    e.burnOptions.autoBurn = static_cast<uint8_t>(autoBurn);
    e.burnOptions.eraseMode = zentor::EraseModeOf(eraseMode);
  });
  e.SetOnlyEraseAll(onlyEraseAll);
  e.SetOnlyBurnList(only);
  e.SetBinList(rows);
  return e.Run([&] { return Built{e.commandList, e.commandTypes, e.binList, e.fileList}; });
}

TEST(CommandList, LoaderImagesAndClosingEntry) {
  BinList rows = {Row("loader.bin", 0), Row("app.bin", 1, "3000", "0x1001"), Row("rf.bin", 13)};
  auto b = Build(rows, 1);
  // The loader becomes type 3, and each image becomes type 0, including rf.bin of row type 13.
  // Because autoBurn is on, a closing type-2 entry follows, with "\n" as its text and "" as its
  // file.
  ASSERT_EQ(b.types, (std::vector<int32_t>{3, 0, 0, 2}));
  EXPECT_EQ(b.list[0], "\n");
  EXPECT_EQ(b.list[3], "\n");
  // Worked example: burnSize 0x1001 is rounded up to whole 4 KiB, giving an erase size of 0x2000;
  // the length is the 3000-byte file size.
  EXPECT_EQ(b.list[1], zentor::BytesToHex(zentor::ImageFrame(0xD2, 0x10000, 3000, 0x2000, 0)));
  EXPECT_EQ(b.files.size(), 4u);
  EXPECT_EQ(b.files.back(), "");
  // The closing entry has no row, so binList keeps only the three input rows.
  EXPECT_EQ(b.bins.size(), 3u);

  // Without autoBurn there is no closing entry: three commands and three files.
  auto manual = Build(rows, 0);
  EXPECT_EQ(manual.types, (std::vector<int32_t>{3, 0, 0}));
  EXPECT_EQ(manual.files.size(), 3u);
}

TEST(CommandList, FramesByImageTypeAndEraseMode) {
  struct Case {
    int type, mode;
    uint8_t code;
    size_t length;
  };
  // Each case gives the row type and erase mode, then the expected command code at byte 6 and the
  // frame length. Type 2 gets the 26-byte 0x4B frame only in mode 0.
  for (auto c : {Case{1, 0, 0xD2, 24}, Case{13, 0, 0xD2, 24}, Case{2, 0, 0x4B, 26}, Case{2, 2, 0xD2, 24},
                 Case{2, 1, 0xD2, 24}, Case{3, 0, 0xC3, 14}, Case{4, 0, 0xC3, 14}, Case{6, 0, 0x78, 24},
                 Case{7, 0, 0x69, 14}, Case{2, 7, 0xD2, 24}}) {
    auto b = Build({Row("x.bin", c.type)}, 0, c.mode);
    ASSERT_EQ(b.list.size(), 1u);
    auto f = Bytes(b.list[0]);
    EXPECT_EQ(f.size(), c.length) << "type " << c.type << " mode " << c.mode;
    EXPECT_EQ(f[6], c.code) << "type " << c.type << " mode " << c.mode;
    // Mode 2 and the unnamed mode 7 both leave the erase field at offset 16 at zero.
    if (c.type == 2 && (c.mode == 2 || c.mode == 7)) {  // no erase; an unnamed mode neither
      EXPECT_EQ(U32(f, 16), 0u);
    }
  }
}

TEST(CommandList, EraseSizes) {
  struct Case {
    const char* burnSize;
    int mode;
    uint32_t erase;
  };
  // Worked examples: 0x1001 becomes 0x2000, "1" becomes 0x1000, and 0xF0FFFFFE becomes 0xF1000000.
  // Modes 2 and 7 give 0.
  for (auto c : {Case{"0x1001", 0, 0x2000}, Case{"0x1000", 0, 0x1000}, Case{"1", 0, 0x1000},
                 Case{"0xF0FFFFFF", 0, 0xF0FFFFFF}, Case{"0xF0FFFFFE", 0, 0xF1000000}, Case{"0x1001", 2, 0},
                 Case{"0x1001", 7, 0}}) {
    auto b = Build({Row("x.bin", 1, "10", c.burnSize)}, 0, c.mode);
    EXPECT_EQ(U32(Bytes(b.list[0]), 16), c.erase) << c.burnSize;
  }
  // erase-all mode: the first frame that carries an erase size erases everything
  auto b = Build({Row("a", 3), Row("b", 1), Row("c", 1), Row("d", 6)}, 0, 1);
  // list[0] is the type-3 row a, so b is the first frame with an erase field and takes 0xFFFFFFFF;
  // c and d carry 0.
  EXPECT_EQ(U32(Bytes(b.list[1]), 16), 0xFFFFFFFFu);
  EXPECT_EQ(U32(Bytes(b.list[2]), 16), 0u);
  EXPECT_EQ(U32(Bytes(b.list[3]), 16), 0u);
}

TEST(CommandList, OnlyBurnListMatchesNamesIgnoringCaseAndKeepsEachRowsPath) {
  BinList rows = {Row("loader.bin", 0, "100", "0", "0", "/l.bin"), Row("App.bin", 1, "100", "0", "0", "/a.bin"),
                  Row("nv.bin", 1, "100", "0", "0", "/n.bin")};
  WifiBurnCtrl e;
  e.Run([&] { e.burnOptions.autoBurn = 1; });
  e.SetOnlyBurnList({"nv.BIN"});
  e.SetBinList(rows);
  auto [types, bins] = e.Run([&] { return std::make_pair(e.commandTypes, e.binList); });
  // The loader stays even though it is not named. "nv.BIN" matches nv.bin regardless of case, and
  // App.bin is dropped.
  EXPECT_EQ(types, (std::vector<int32_t>{3, 0, 2}));
  ASSERT_EQ(bins.size(), 2u);
  EXPECT_EQ(bins[1].name, "nv.bin");
  // the transfer for command 1 takes its file from its own row, not from input row 1
  e.Run([&] { e.commandIndex = 1; });
  EXPECT_EQ(e.GetCurrentFile(), "/n.bin");
  e.Run([&] { e.commandIndex = 0; });
  EXPECT_EQ(e.GetCurrentFile(), "/l.bin");
}

TEST(CommandList, OnlyEraseAllKeepsLoaderAndClosesWithEraseAllFrame) {
  auto b = Build({Row("loader.bin", 0), Row("app.bin", 1)}, 1, 0, 1);
  // The app row is dropped, and the type-2 entry is the erase-all frame rather than a closing
  // "\n".
  ASSERT_EQ(b.types, (std::vector<int32_t>{3, 2}));
  EXPECT_EQ(Bytes(b.list[1]), zentor::EraseAllFrame());
  EXPECT_EQ(b.bins.size(), 1u);
}

TEST(CommandList, EmptyListSendsNothing) {
  WifiBurnCtrl e;
  e.SetBinList({});
  // SendNextCommand returns 2 on an empty list without sending anything.
  EXPECT_EQ(e.SendNextCommand(), 2);
  EXPECT_EQ(e.Run([&] { return e.commandsSent; }), 0);
}

TEST(Factory, ChipTypes) {
  // Codes 1 and 7 give no engine. Code 0 gives an engine that is not a WifiBurnCtrl, and code 2
  // gives one with boot mode 0 and two files.
  EXPECT_EQ(zentor::NewBurnCtrl(1), nullptr);
  auto console = zentor::NewBurnCtrl(0);
  ASSERT_NE(console, nullptr);
  EXPECT_EQ(dynamic_cast<zentor::WifiBurnCtrl*>(console.get()), nullptr);
  EXPECT_EQ(console->BurnState(), 0);
  EXPECT_EQ(zentor::NewBurnCtrl(7), nullptr);
  auto e = zentor::NewBurnCtrl(2);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->BurnState(), 0);
  EXPECT_EQ(e->Run([&] { return zentor::ToInt(e->burnOptions.bootMode); }), 0);
  EXPECT_EQ(e->Run([&] { return e->fileList.size(); }), 2u);
}

}  // namespace
