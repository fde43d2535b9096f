// End-to-end burns over a pseudo-terminal against the simulated board.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "frame_engine_fixture.hpp"

namespace enginetest {
namespace {

struct BurnCase {
  int version;
  int bootMode;  // 0 ROM, 1 flash
  bool autoBurn;
};

class FrameBurn : public FrameEngineTest, public ::testing::WithParamInterface<BurnCase> {};

TEST_P(FrameBurn, LoaderAndTwoImagesArriveByteExact) {
  const BurnCase c = GetParam();
  // In flash boot no handshake reply carries a chip code, so the loader must be for code 0.
  const uint8_t loaderChip = c.bootMode == 0 ? kChip : 0;
  std::vector<std::string> args = {"--phase", c.bootMode == 0 ? "rom" : "flash", "--chip-code",
                                   std::to_string(kChip)};
  if (c.bootMode == 0) offeredLine.baud = 230400;
  StartBoard(args);
  auto list = Package(c.version, loaderChip);
  ASSERT_TRUE(StartEngine(list, [&](zentor::WifiBurnCtrl& e) {
    e.burnOptions.autoBurn = c.autoBurn;
    e.burnOptions.bootMode = zentor::BootModeOf(c.bootMode);
  }));

  if (c.autoBurn) {
    ASSERT_TRUE(sink.waitResult(0)) << eng->LogText();
    ASSERT_TRUE(sink.waitState(8));
  } else {
    ASSERT_TRUE(sink.waitFor([&](auto&) { return eng->boardConnected.load() == 1; }));
    EXPECT_EQ(eng->Run([&] { return eng->SendNextCommand(); }), 0);
    ASSERT_TRUE(sim->waitEvent("transfer_done", 3)) << eng->LogText();
    // the last reply is followed by the banner, 200 ms (scaled) later; the engine stays connected
    EXPECT_TRUE(WaitLog("All images burn successfully"));
    EXPECT_EQ(eng->BurnState(), 7);
  }
  auto got = Received();
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(got[i], images[i]) << "image " << i;

  // Header blocks carry the package names and decimal sizes; image commands their lengths.
  auto headers = sim->events("header");
  ASSERT_EQ(headers.size(), 3u);
  EXPECT_EQ(headers[0].get("name"), "loader.bin");
  EXPECT_EQ(headers[1].get("name"), "app.bin");
  EXPECT_EQ(headers[1].get("size_text"), "3000");
  EXPECT_EQ(headers[2].get("size_text"), "5000");
  auto cmds = sim->events("command");
  ASSERT_GE(cmds.size(), 2u);
  EXPECT_EQ(cmds[0].num("code"), 0xD2);
  EXPECT_EQ(cmds[0].num("erase"), 0x2000);
  EXPECT_EQ(cmds[0].num("length"), 3000);
  EXPECT_EQ(cmds[1].num("length"), 5000);

  if (c.bootMode == 0) {
    // The board switched to the offered speed and the host followed before the 0x03.
    auto started = sim->events("loader_started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].num("baud"), 230400);
  }

  // Results and progress: -2 at the loader, 0 at the end with autoBurn only.
  auto results = sink.results();
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(results.front(), -2);
  if (c.autoBurn) {
    EXPECT_EQ(results.back(), 0);
  }
  EXPECT_NE(sink.out().find("progress["), std::string::npos);
  // only the ROM handshake's acceptance is logged
  EXPECT_EQ(eng->LogText().find("connect success") != std::string::npos, c.bootMode == 0);
}

INSTANTIATE_TEST_SUITE_P(Packages, FrameBurn,
                         ::testing::Values(BurnCase{1, 0, true}, BurnCase{2, 0, true}, BurnCase{1, 1, true},
                                           BurnCase{2, 1, false}, BurnCase{1, 0, false}));

// A burned board that is removed gives -3 "loss connect"; the next board is burned from the
// first image again.
TEST_F(FrameEngineTest, RemovalGivesLossConnectAndNextBoardBurnsFromFirstImage) {
  StartBoard({"--chip-code", std::to_string(kChip), "--remove-after", "3", "--replace-after", "50"});
  auto list = Package(1);
  ASSERT_TRUE(StartEngine(list, [&](zentor::WifiBurnCtrl& e) { e.burnOptions.autoBurn = 1; }));
  ASSERT_TRUE(sink.waitResult(0));
  ASSERT_TRUE(sink.waitResult(-3, 10s)) << eng->LogText();
  EXPECT_TRUE(WaitLog("loss connect"));
  ASSERT_TRUE(sink.waitResult(0, 20s, 2)) << eng->LogText();
  ASSERT_TRUE(sim->waitEvent("transfer_done", 6));
  auto got = Received();
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(got[i], images[i % 3]) << "transfer " << i;
  // the second board was connected at 115200 again
  EXPECT_EQ(sim->events("loader_started").size(), 2u);
}

// A round that sends nothing burned nothing: no result 0, no "PASS", no closing entry; a start
// on such a list is refused as an empty command list.
struct NothingCase {
  const char* label;
  bool loaderOnly;  // a package whose one entry is a loader for another board
  bool closeOwner;  // the job's owner: it is asked to close, with no result set
};

class NothingToBurn : public FrameEngineTest, public ::testing::WithParamInterface<NothingCase> {};

TEST_P(NothingToBurn, NoPassAndTheStartIsRefused) {
  const NothingCase& c = GetParam();
  StartBoard({"--chip-code", std::to_string(kChip)});
  zentor::BinList list;
  if (c.loaderOnly) {
    pkggen::PkgBuilder b(1);
    b.add(pkggen::Image{"loader.bin", 0, 0, 0, pkggen::LoaderBytes(0x33, 64, 1500), 0, 1, {}});
    b.write(dir.file("loader-only.fwpkg"));
    std::string name;
    zentor::ParseFirmwarePackage(dir.file("loader-only.fwpkg"), list, name);
    ASSERT_EQ(list.size(), 1u);
  }
  ASSERT_TRUE(StartEngine(list, [&](zentor::WifiBurnCtrl& e) {
    e.burnOptions.autoBurn = 1;
    e.burnOptions.closeOwnerWhenDone = c.closeOwner;
  }));
  ASSERT_TRUE(WaitLog("No image to burn")) << eng->LogText();
  // Behind the refused start, on the worker: whatever the round did has been reported.
  EXPECT_EQ(eng->Run([&] { return eng->SendNextCommand(); }), zentor::burn_ret::kEmptyList);
  EXPECT_EQ(sink.closeCount(), c.closeOwner ? 2u : 0u);
  EXPECT_EQ(eng->BurnState(), 7);
  EXPECT_FALSE(eng->ResultWasSet());
  for (auto& call : sink.calls()) EXPECT_NE(call.text, "PASS");
  EXPECT_EQ(eng->LogText().find("All images burn successfully"), std::string::npos);
  EXPECT_TRUE(sim->events("command").empty());
  EXPECT_TRUE(sim->events("header").empty());
}

INSTANTIATE_TEST_SUITE_P(Table, NothingToBurn,
                         ::testing::Values(NothingCase{"empty_list", false, false},
                                           NothingCase{"loader_for_another_board", true, true}),
                         [](const auto& info) { return std::string(info.param.label); });

// The package changed after its list was made: the burn ends with 16 and names the file
// before any byte of the new version goes out. Rows made without a stamp (as a window may make
// them) are stamped when the engine takes the list.
struct ChangeCase {
  const char* label;
  bool rename;         // replaced by a rename, else rewritten in place
  bool stampedByList;  // the rows carried no stamp of their own
};

class PackageChanged : public FrameEngineTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(PackageChanged, EndsWithSixteenNamingTheFile) {
  const ChangeCase& c = GetParam();
  StartBoard({"--chip-code", std::to_string(kChip)});
  auto list = Package(1);
  if (c.stampedByList)
    for (auto& row : list) row.stamp = {};
  MakeEngine([&](zentor::WifiBurnCtrl& e) { e.burnOptions.autoBurn = 1; });
  eng->SetBinList(list);
  // Past the file clock's granularity, so that an in-place write gets a new modification time.
  std::this_thread::sleep_for(20ms);
  std::vector<uint8_t> bytes = ReadFile(pkgPath);
  for (size_t i = bytes.size() - 100; i < bytes.size(); ++i) bytes[i] ^= 0xFF;  // same size
  if (c.rename) {
    WriteFile(pkgPath + ".new", bytes);
    ASSERT_EQ(::rename((pkgPath + ".new").c_str(), pkgPath.c_str()), 0);
  } else {
    std::FILE* f = std::fopen(pkgPath.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  ASSERT_TRUE(Open());
  eng->StartConnecting();
  ASSERT_TRUE(sink.waitResult(16)) << eng->LogText();
  EXPECT_TRUE(WaitLog("File changed since the burn was prepared: " + pkgPath + "\r\n"));  // one whole log line
  // Refused as the round starts: no command and no transfer reached the board.
  EXPECT_TRUE(sim->events("command").empty());
  EXPECT_TRUE(sim->events("header").empty());
  EXPECT_TRUE(sim->events("transfer_done").empty());
  for (auto& r : sink.results()) EXPECT_NE(r, 0);
  // Said once, and the engine stays connected and idle (no new connect that would be refused
  // again).
  EXPECT_TRUE(sink.waitFor([&](const auto& cs) {
    return std::count_if(cs.begin(), cs.end(), [](const auto& call) {
             return call.what == "notify" && call.text.rfind("File changed since the burn was prepared: ", 0) == 0;
           }) == 1;
  }));
  EXPECT_EQ(eng->BurnState(), 7);
  EXPECT_TRUE(eng->connectionActive.load());
}

// A window rebuilds its list as it connects, after reading its packages again: rows it made
// stand for the files as they are then, so a package rebuilt in between burns as it now is.
TEST_F(FrameEngineTest, WindowRowsRebuiltAfterAChangeBurnTheFileAsItIsNow) {
  StartBoard({"--chip-code", std::to_string(kChip)});
  auto list = Package(1);
  for (auto& row : list) row.stamp = {};
  MakeEngine([&](zentor::WifiBurnCtrl& e) { e.burnOptions.autoBurn = 1; });
  eng->SetBinList(list);
  std::this_thread::sleep_for(20ms);  // past the file clock's granularity
  std::vector<uint8_t> bytes = ReadFile(pkgPath);
  for (size_t i = bytes.size() - 100; i < bytes.size(); ++i) bytes[i] ^= 0xFF;  // in the last image
  std::FILE* f = std::fopen(pkgPath.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  eng->BuildCommandList();
  ASSERT_TRUE(Open());
  eng->StartConnecting();
  ASSERT_TRUE(sink.waitResult(0)) << eng->LogText();
  auto got = Received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2], std::vector<uint8_t>(bytes.end() - 5000, bytes.end()));
}

// The package is rebuilt while one of its images is on the wire (same sizes, new bytes). The
// transfer is cancelled with two CANs, so the board leaves it and waits again; the result is 16
// with one line of its own naming the package and a notice; the engine is connected and idle.
// The next round, on the list made again from the package as it now is, starts with the loader
// as after a fresh connect and burns the new bytes.
struct MidTransferCase {
  const char* label;
  bool rename;  // replaced by a rename, else rewritten in place
  int transfer; // which transfer of the round is held: 1 the loader, 2 the first image
};

class ChangedMidTransfer : public FrameEngineTest, public ::testing::WithParamInterface<MidTransferCase> {};

TEST_P(ChangedMidTransfer, IsCancelledAndTheNextRoundBurnsTheNewBytes) {
  const MidTransferCase& c = GetParam();
  StartBoard({"--chip-code", std::to_string(kChip), "--hold-block", "1", "--fault-transfer",
              std::to_string(c.transfer)});
  auto list = Package(2);
  const std::vector<std::vector<uint8_t>> before = images;
  // The held block's time-out must outlast the rebuild on a busy machine.
  ASSERT_TRUE(StartEngine(list, [](zentor::WifiBurnCtrl& e) { e.timeoutScale = 0.2; }));
  ASSERT_TRUE(sink.waitFor([&](auto&) { return eng->boardConnected.load(); }));
  ASSERT_EQ(eng->Run([&] { return eng->SendNextCommand(); }), 0);
  ASSERT_TRUE(sim->waitEvent("held")) << eng->LogText();

  // The same layout with new contents.
  pkggen::PkgBuilder b(2);
  b.name("pkg-v2-rebuilt");
  b.add(pkggen::Image{"loader.bin", 0, 0, 0, pkggen::LoaderBytes(kChip, 64, 1500, 99), 0, 1, {}});
  b.add(pkggen::Image{"app.bin", 1, 0x10000, 0x1001, {}, 3000, 21, {}});
  b.add(pkggen::Image{"nv.bin", 13, 0x80000, 0x2000, {}, 5000, 22, {}});
  std::this_thread::sleep_for(20ms);  // past the file clock's granularity
  if (c.rename) {
    b.write(pkgPath + ".new");
    ASSERT_EQ(::rename((pkgPath + ".new").c_str(), pkgPath.c_str()), 0);
  } else {
    std::vector<uint8_t> bytes = b.bytes();
    ASSERT_EQ(bytes.size(), ReadFile(pkgPath).size());
    std::FILE* f = std::fopen(pkgPath.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  sim->command("release");

  ASSERT_TRUE(sim->waitEvent("transfer_cancelled")) << eng->LogText();
  ASSERT_TRUE(sink.waitResult(16)) << eng->LogText();
  const std::string line = "File changed since the burn was prepared: " + pkgPath;
  ASSERT_TRUE(WaitView(line + "\n"));
  const std::string shown = view.text();
  const size_t at = shown.find(line);
  ASSERT_GT(at, 0u);
  EXPECT_EQ(shown[at - 1], '\n') << "glued to what came before: " << shown;
  EXPECT_EQ(shown.find(line, at + 1), std::string::npos);
  EXPECT_TRUE(sink.waitFor([&](const auto& cs) {
    return std::any_of(cs.begin(), cs.end(), [&](const auto& call) { return call.what == "notify" && call.text == line; });
  }));
  EXPECT_EQ(eng->BurnState(), 7);
  EXPECT_TRUE(eng->connectionActive.load());
  EXPECT_EQ(sim->events("transfer_cancelled")[0].num("seq"), c.transfer);

  // The window's next "Send file": the list made again from the package as it is now.
  zentor::BinList fresh;
  std::string name;
  ASSERT_TRUE(zentor::ParseFirmwarePackage(pkgPath, fresh, name).empty());
  eng->SetBinList(fresh);
  ASSERT_EQ(eng->Run([&] { return eng->SendNextCommand(); }), 0);
  ASSERT_TRUE(WaitLog("All images burn successfully")) << eng->LogText();
  const auto got = Received();
  const size_t earlier = static_cast<size_t>(c.transfer - 1);  // whole transfers before the cancel
  ASSERT_EQ(got.size(), earlier + 3);
  for (size_t i = 0; i < earlier; ++i) EXPECT_EQ(got[i], before[i]) << "transfer " << i;
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(got[earlier + i], b.imageBytes(i)) << "image " << i;
  const auto headers = sim->events("header");
  ASSERT_EQ(headers.size(), static_cast<size_t>(c.transfer) + 3);
  EXPECT_EQ(headers[c.transfer].get("name"), "loader.bin");  // the round starts over at the loader
  EXPECT_EQ(eng->LogText().find("overtime"), std::string::npos) << eng->LogText();
  EXPECT_EQ(sink.results().back(), -2);  // the new round's start; no pass without a closing entry
  for (auto& r : sink.results()) EXPECT_NE(r, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, ChangedMidTransfer,
                         ::testing::Values(MidTransferCase{"image_in_place", false, 2},
                                           MidTransferCase{"image_by_rename", true, 2},
                                           MidTransferCase{"loader_in_place", false, 1}),
                         [](const auto& info) { return std::string(info.param.label); });

INSTANTIATE_TEST_SUITE_P(Table, PackageChanged,
                         ::testing::Values(ChangeCase{"in_place", false, false},
                                           ChangeCase{"by_rename", true, false},
                                           ChangeCase{"in_place_rows_without_stamp", false, true}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace enginetest

namespace enginetest {
namespace {

// The bar over one or more rounds in one connection: each round reports its range (the 1 KiB
// blocks of its rows, a partial last block counted), starts at 0, never goes past the range and
// ends on it once the last image is burned, whatever the list holds.
struct ProgressCase {
  const char* label;
  enum Content { kImages, kPlain, kLoader, kForeignLoader } content;
  bool autoBurn;
  bool job;    // the job's owner: closed at the end, stdout progress lines
  int rounds;  // "Send file" pressed again in the same connection (without autoBurn)
};

class ProgressPerRound : public FrameEngineTest, public ::testing::WithParamInterface<ProgressCase> {
 protected:
  // app.bin 3000 and nv.bin 5000 bytes, behind a loader when asked; `sent` gets what the board
  // receives in one round.
  zentor::BinList List(ProgressCase::Content content) {
    if (content == ProgressCase::kPlain) {
      const std::string path = dir.file("plain.bin");
      WriteFile(path, pkggen::SeededBytes(2500, 9));
      sent = {pkggen::SeededBytes(2500, 9)};
      zentor::BinList list;
      std::string name;
      EXPECT_TRUE(zentor::ParseFirmwarePackage(path, list, name).empty());
      return list;
    }
    pkggen::PkgBuilder b(1);
    if (content == ProgressCase::kLoader || content == ProgressCase::kForeignLoader) {
      const uint8_t code = content == ProgressCase::kLoader ? kChip : 0x44;
      b.add(pkggen::Image{"loader.bin", 0, 0, 0, pkggen::LoaderBytes(code, 64, 1500), 0, 1, {}});
    }
    b.add(pkggen::Image{"app.bin", 1, 0x10000, 0x1000, {}, 3000, 11, {}});
    b.add(pkggen::Image{"nv.bin", 1, 0x80000, 0x2000, {}, 5000, 12, {}});
    b.write(dir.file("fw.fwpkg"));
    for (size_t i = content == ProgressCase::kForeignLoader ? 1 : 0; i < b.entries().size(); ++i)
      sent.push_back(b.imageBytes(i));
    zentor::BinList list;
    std::string name;
    EXPECT_TRUE(zentor::ParseFirmwarePackage(dir.file("fw.fwpkg"), list, name).empty());
    return list;
  }

  size_t Count(const std::string& text) {
    const std::string log = eng->LogText();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  // The bar's calls of one round (from calls[from]): range first, 0 first, inside, ends full.
  static void CheckRound(const std::vector<RecordingSink::Call>& calls, size_t from, int32_t blocks,
                         int round) {
    int32_t range = -1, last = -1;
    bool first = true;
    for (size_t i = from; i < calls.size(); ++i) {
      const auto& c = calls[i];
      if (c.what == "range") {
        range = c.a;
        continue;
      }
      if (c.what != "pos") continue;
      ASSERT_GE(range, 0) << "round " << round << ": a position before any range";
      if (first) {
        EXPECT_EQ(c.a, 0) << "round " << round << " does not start at 0";
      }
      first = false;
      EXPECT_LE(c.a, range) << "round " << round << ": position past the range";
      last = c.a;
    }
    EXPECT_EQ(range, blocks) << "round " << round;
    EXPECT_EQ(last, blocks) << "round " << round << " does not end full";
  }

  std::vector<std::vector<uint8_t>> sent;
};

TEST_P(ProgressPerRound, StartsAtZeroAndEndsFull) {
  const ProgressCase& c = GetParam();
  StartBoard({"--chip-code", std::to_string(kChip)});
  const zentor::BinList list = List(c.content);
  int32_t blocks = 0;
  for (const auto& row : list) blocks += static_cast<int32_t>((row.fileSizeValue() + 1023) / 1024);
  ASSERT_TRUE(StartEngine(list, [&](zentor::WifiBurnCtrl& e) {
    e.burnOptions.autoBurn = c.autoBurn;
    e.burnOptions.closeOwnerWhenDone = c.job;
  }));
  if (c.autoBurn) {
    ASSERT_TRUE(sink.waitResult(0)) << eng->LogText();
    if (c.job) {
      ASSERT_TRUE(sink.waitFor([](const auto& cs) {
        return std::any_of(cs.begin(), cs.end(), [](const auto& call) { return call.what == "close"; });
      }));
    }
    CheckRound(sink.calls(), 0, blocks, 1);
  } else {
    ASSERT_TRUE(sink.waitFor([&](auto&) { return eng->boardConnected.load(); }));
    for (int r = 1; r <= c.rounds; ++r) {
      const size_t from = sink.calls().size();
      EXPECT_EQ(eng->Run([&] { return eng->SendNextCommand(); }), 0);
      ASSERT_TRUE(sim->waitEvent("transfer_done", sent.size() * static_cast<size_t>(r))) << eng->LogText();
      const auto until = Clock::now() + 10s;
      while (Count("All images burn successfully") < static_cast<size_t>(r) && Clock::now() < until)
        std::this_thread::sleep_for(2ms);
      ASSERT_EQ(Count("All images burn successfully"), static_cast<size_t>(r));
      CheckRound(sink.calls(), from, blocks, r);
    }
  }
  const auto got = Received();
  ASSERT_EQ(got.size(), sent.size() * static_cast<size_t>(c.rounds));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], sent[i % sent.size()]) << "transfer " << i;
  if (c.job) {
    // The job's stdout lines: the whole KB count of the list, every block up to it, then 100 %.
    std::string want;
    for (int p : {0, 1, 2, 3, 4, 5, 6, 7}) {
      char line[48];
      std::snprintf(line, sizeof line, "progress[%.2f%%]\r\n", static_cast<double>(p / 7.0f * 100.0f));
      want += line;
    }
    want += "progress[100.00%]\r\n";
    std::string lines;
    const std::string out = sink.out();
    for (size_t at = out.find("progress["); at != std::string::npos; at = out.find("progress[", at + 1))
      lines += out.substr(at, out.find('\n', at) + 1 - at);
    EXPECT_EQ(lines, want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProgressPerRound,
    ::testing::Values(ProgressCase{"images_sent_twice", ProgressCase::kImages, false, false, 2},
                      ProgressCase{"plain_file_sent_twice", ProgressCase::kPlain, false, false, 2},
                      ProgressCase{"loader_and_images", ProgressCase::kLoader, false, false, 1},
                      ProgressCase{"skipped_loader_auto_burn", ProgressCase::kForeignLoader, true, false, 1},
                      ProgressCase{"job_images", ProgressCase::kImages, true, true, 1}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace enginetest
