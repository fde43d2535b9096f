// Counter texts, the grid rule, the COM layout file and the log file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "zentor/burn_log.hpp"
#include "zentor/regular_file.hpp"
#include "zgui/com_layout.hpp"
#include "zgui/counter_texts.hpp"
#include "zgui/grid.hpp"
#include "zguitest/multi_fakes.hpp"

using namespace zgui;
using namespace zguitest;

namespace {

// Milliseconds shown as hours:minutes:seconds, with whole seconds cut off: 3661500 ms is 3661 s,
// so 1 h, 1 min, 1 s, "01:01:01". Hours are not held to two digits (360000000 ms is "100:00:00"),
// and a negative time shows as zero.
TEST(CounterTextTest, ElapsedAndRate) {
  const std::pair<int64_t, const char*> elapsed[] = {
      {999, "00:00:00"},       {59999, "00:00:59"},      {3599999, "00:59:59"}, {3661500, "01:01:01"},
      {86399999, "23:59:59"}, {360000000, "100:00:00"}, {-1, "00:00:00"}};
  for (auto& [ms, text] : elapsed) EXPECT_EQ(formatElapsed(ms), text) << ms;

  // Rates use three decimals: 2/3 is 66.666… and shows "66.667%". 77/183 (42.07650…) and 162/197
  // (82.23350…) sit next to a half and fix the exact digits the computation gives.
  struct {
    uint32_t p, t;
    const char* text;
  } rates[] = {{2, 3, "66.667%"},  {1, 3, "33.333%"},   {37, 40, "92.500%"}, {0, 5, "0.000%"},
               {77, 183, "42.076%"}, {162, 197, "82.233%"}, {2, 2, "100.000%"}};
  for (auto& r : rates) EXPECT_EQ(rateText(r.p, r.t), r.text) << r.p << "/" << r.t;
}

// The expected sizes fit this rule: width is w / perRow, and height is h / rows less 10, at most
// 100 and at least 1. For example, 40 cells in rows of 10 make 4 rows, 300 / 4 = 75, 75 − 10 = 65.
// A perRow of 0 gives one full-width column, and a height of 0 gives 1.
TEST(GridTest, CellSizesAndPlaces) {
  struct {
    uint32_t cells, perRow;
    int w, h, cellW, cellH;
  } cases[] = {{20, 10, 1500, 1000, 150, 100}, {40, 10, 1500, 300, 150, 65}, {25, 10, 1500, 300, 150, 90},
               {3, 0, 1500, 1000, 1500, 100},  {5, 10, 1500, 0, 150, 1}};
  for (auto& c : cases) {
    const CellRect r = gridRect(0, c.cells, c.perRow, 7, 40, c.w, c.h);
    EXPECT_EQ(r.w, c.cellW) << c.cells << "/" << c.perRow;
    EXPECT_EQ(r.h, c.cellH) << c.cells << "/" << c.perRow;
    EXPECT_EQ(r.x, 7);
    EXPECT_EQ(r.y, 40);
  }
  // The partial third row of 25 cells lies inside the space.
  const CellRect last = gridRect(24, 25, 10, 7, 40, 1500, 300);
  // Cell 24 of 25 sits in column 4 and row 2. The x step is 150 + 5 and the y step is 90 + 10 in
  // height.
  EXPECT_EQ(last.x, 7 + 155 * 4);
  EXPECT_EQ(last.y, 40 + 200);
  EXPECT_LE(last.y + last.h, 40 + 300);
  // Cell 13 of 20 sits in column 3 and row 1. The y step here is the capped 100 plus 10.
  const CellRect second = gridRect(13, 20, 10, 0, 0, 1500, 1000);
  EXPECT_EQ(second.x, 155 * 3);
  EXPECT_EQ(second.y, 110);
}

// Each list offers four ports, and selection 0 shows "COM10". A list with no entry keeps it, and
// an entry naming no offered port (9, or 0) leaves the list with no selection.
TEST(ComLayoutTest, ReadAndApply) {
  ztest::TempDir dir;
  auto lists = [] {
    std::vector<PortList> l(3);
    for (auto& p : l) {
      p.fill({"COM7", "COM5", "COM4", "COM10"});
      p.selection = 0;
    }
    return l;
  };
  // Entries follow the file's order, not the key's number. The section and key match in any case,
  // spaces around them are ignored, and "0x5" is read as hex. An empty value or another section
  // gives nothing, so anyRead is false.
  struct {
    const char* file;
    std::vector<uint32_t> entries;
    bool any;
    std::vector<std::string> selected;
  } cases[] = {
      {"[com_disposition]\nCOM_INDEX1=4\nCOM_INDEX3=7\n", {4, 7}, true, {"COM4", "COM7", "COM10"}},
      {"[COM_Disposition]\r\n com_index1 = 0x5 \r\n", {5}, true, {"COM5", "COM10", "COM10"}},
      {"[com_disposition]\nCOM_INDEX1=9\n", {9}, true, {"", "COM10", "COM10"}},
      {"[com_disposition]\nCOM_INDEX1=0\n", {0}, true, {"", "COM10", "COM10"}},
      {"[other]\nCOM_INDEX1=4\n", {}, false, {"COM10", "COM10", "COM10"}},
      {"[com_disposition]\nCOM_INDEX1=\n", {}, false, {"COM10", "COM10", "COM10"}},
  };
  for (auto& c : cases) {
    const std::string path = dir.file("layout.ini");
    ASSERT_TRUE(zentor::ReplaceFile(path, c.file));
    const ComLayout l = readComLayout(path);
    EXPECT_EQ(l.entries, c.entries) << c.file;
    EXPECT_EQ(l.anyRead, c.any) << c.file;
    auto ports = lists();
    std::vector<PortList*> ptrs;
    for (auto& p : ports) ptrs.push_back(&p);
    applyComLayout(l, ptrs);
    for (size_t k = 0; k < 3; ++k) EXPECT_EQ(ports[k].text(), c.selected[k]) << c.file << " list " << k;
  }
  EXPECT_FALSE(readComLayout(dir.file("missing.ini")).anyRead);
}

TEST(ComLayoutTest, WriteKeepsOtherKeysAndIsExact) {
  ztest::TempDir dir;
  const std::string path = dir.file("com_config.ini");
  // The size is 19 bytes for the header plus 3 × 14 for the keys, which makes 61.
  ASSERT_TRUE(writeComLayout(path, {3, 5, 0}));
  EXPECT_EQ(fileText(path), "[com_disposition]\r\nCOM_INDEX1=3\r\nCOM_INDEX2=5\r\nCOM_INDEX3=0\r\n");
  EXPECT_EQ(fileText(path).size(), 61u);

  // Keys already in the section are replaced where they stand (INDEX1: 9 → 3). Other keys and
  // sections are kept, and INDEX2 is added after the section's last key. Every line end becomes CR
  // LF.
  ASSERT_TRUE(zentor::ReplaceFile(path, "[a]\nx=1\n[com_disposition]\nCOM_INDEX1=9\nCOM_INDEX4=8\n[b]\ny=2\n"));
  ASSERT_TRUE(writeComLayout(path, {3, 5}));
  EXPECT_EQ(fileText(path),
            "[a]\r\nx=1\r\n[com_disposition]\r\nCOM_INDEX1=3\r\nCOM_INDEX4=8\r\nCOM_INDEX2=5\r\n[b]\r\ny=2\r\n");
  // Reading back follows file order, so INDEX4's 8 comes last.
  const ComLayout back = readComLayout(path);
  EXPECT_EQ(back.entries, (std::vector<uint32_t>{3, 5, 8}));
}

// The layout file as written before and after: every line kept byte for byte but the section's
// keys, which are replaced in place; new keys after the section's last non-blank line.
TEST(ComLayoutTest, WriteTableIsByteExact) {
  ztest::TempDir dir;
  struct {
    const char* before;  // "" : no file
    std::vector<int> ports;
    const char* after;
  } cases[] = {
      {"", {},
       "[com_disposition]\r\n"},
      {"[a]\nx=1\n", {},
       "[a]\r\nx=1\r\n[com_disposition]\r\n"},
      {"[ COM_Disposition ]\n com_index1 = 7 \n", {3},
       "[ COM_Disposition ]\r\nCOM_INDEX1=3\r\n"},
      {"[com_disposition]\nCOM_INDEX1=1\nCOM_INDEX1=2\n", {3},
       "[com_disposition]\r\nCOM_INDEX1=3\r\nCOM_INDEX1=2\r\n"},
      {"[com_disposition]\n;c\nCOM_INDEX2=1\n\n\n[b]\n", {3, 5},
       "[com_disposition]\r\n;c\r\nCOM_INDEX2=5\r\nCOM_INDEX1=3\r\n\r\n\r\n[b]\r\n"},
      {"[com_disposition]\nCOM_INDEX1=1\n[x]\n[com_disposition]\nz=1\n", {3, 5, 7},
       "[com_disposition]\r\nCOM_INDEX1=3\r\n[x]\r\n[com_disposition]\r\nz=1\r\nCOM_INDEX2=5\r\nCOM_INDEX3=7\r\n"},
      {"[com_disposition\nCOM_INDEX1=1\n", {3},
       "[com_disposition\r\nCOM_INDEX1=1\r\n[com_disposition]\r\nCOM_INDEX1=3\r\n"},
      {"[com_disposition]\r\nCOM_INDEX1=1", {3},
       "[com_disposition]\r\nCOM_INDEX1=3\r\n"},
      {"a\r\r\n[com_disposition]\r\n", {3},
       "a\r\r\n[com_disposition]\r\nCOM_INDEX1=3\r\n"},
      {"[com_disposition]\n;COM_INDEX1=5\nCOM_INDEX1\n", {3},
       "[com_disposition]\r\n;COM_INDEX1=5\r\nCOM_INDEX1\r\nCOM_INDEX1=3\r\n"},
      {"COM_INDEX1=4\n[com_disposition]\n", {3},
       "COM_INDEX1=4\r\n[com_disposition]\r\nCOM_INDEX1=3\r\n"},
      {"[com_disposition] ; note\nCOM_INDEX1=1\n", {3},
       "[com_disposition] ; note\r\nCOM_INDEX1=3\r\n"},
      {"[com_disposition]\nCOM_INDEX1=\"4\"\n\tCOM_INDEX2\t=\t4\nCOM_INDEX10=1\n", {3, 5, 6},
       "[com_disposition]\r\nCOM_INDEX1=3\r\nCOM_INDEX2=5\r\nCOM_INDEX10=1\r\nCOM_INDEX3=6\r\n"},
      {"\n\n", {3},
       "\r\n\r\n[com_disposition]\r\nCOM_INDEX1=3\r\n"},
      {"[]\n=1\n[com_disposition]\n  \n", {-1, 12},
       "[]\r\n=1\r\n[com_disposition]\r\nCOM_INDEX1=-1\r\nCOM_INDEX2=12\r\n  \r\n"},
  };
  for (auto& c : cases) {
    const std::string path = dir.file("com_config.ini");
    ::unlink(path.c_str());
    if (*c.before) {
      ASSERT_TRUE(zentor::ReplaceFile(path, c.before));
    }
    ASSERT_TRUE(writeComLayout(path, c.ports)) << c.before;
    EXPECT_EQ(fileText(path), c.after) << c.before;
  }
}

// The file's name takes the clock's time at open. writeLine stamps each line with the time of the
// write, while writeBlock writes its text unchanged.
TEST(BurnLogTest, NameBytesAndLifetime) {
  ztest::TempDir dir;
  FakeClock clock;
  zentor::BurnLog log(dir.path(), clock);
  log.writeLine("nothing");  // closed: nothing, no file
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  log.open();
  ASSERT_TRUE(log.isOpen());
  EXPECT_EQ(log.path(), dir.file("ZENTOR_LOG_20210118060940.txt"));
  clock.set(2021, 1, 18, 6, 10, 2);
  log.writeLine("Clamp down");
  log.writeBlock("[COM3] 2021:01:18: 06:09:40 set result -3\r\n");
  log.close();
  const std::string bytes = fileText(log.path());
  EXPECT_EQ(bytes, "2021:01:18: 06:10:02 Clamp down\r\n[COM3] 2021:01:18: 06:09:40 set result -3\r\n");
  // The stamp is 20 characters, plus a space and "Clamp down" (10), so CR LF sits at 31.
  EXPECT_EQ(bytes.find("\r\n"), 31u);  // 33 bytes for the first line

  // The same second again appends; a link at the name is never written through.
  clock.set(2021, 1, 18, 6, 9, 40);
  log.open();
  log.writeLine("again");
  log.close();
  EXPECT_NE(fileText(dir.file("ZENTOR_LOG_20210118060940.txt")).find("again"), std::string::npos);
  clock.set(2021, 1, 18, 7, 0, 0);
  const std::string victim = dir.file("victim");
  ASSERT_TRUE(zentor::ReplaceFile(victim, "keep"));
  // The link at the name makes open fail, so later lines are dropped and the linked file keeps its
  // text.
  ASSERT_EQ(::symlink(victim.c_str(), dir.file("ZENTOR_LOG_20210118070000.txt").c_str()), 0);
  log.open();
  EXPECT_FALSE(log.isOpen());
  log.writeLine("lost");
  EXPECT_EQ(fileText(victim), "keep");
}

}  // namespace
