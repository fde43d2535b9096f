/*
 * Tests the text helpers: splitting command text into lines, parsing and ordering COM port names,
 * and reading the eFuse table from an INI section.
 */
#include <gtest/gtest.h>

#include "zentor/ini_file.hpp"
#include "zgui/command_lines.hpp"
#include "zgui/efuse_table.hpp"

using namespace zgui;

TEST(CommandLines, SplitTrimsAndDropsEmptyLines) {
  // Each kept line is trimmed and given a trailing newline, and blank lines disappear.
  EXPECT_EQ(splitCommandLines(" a \n\n b "), (std::vector<std::string>{"a\n", "b\n"}));
  EXPECT_EQ(splitCommandLines("\t\r\n  \n"), std::vector<std::string>{});
  EXPECT_EQ(splitCommandLines("reboot\r\nls -l"), (std::vector<std::string>{"reboot\n", "ls -l\n"}));
}

TEST(CommandLines, PortNumbersAndOrder) {
  EXPECT_EQ(parsePortNumber("COM12"), 12);
  EXPECT_EQ(parsePortNumber("COM3"), 3);
  EXPECT_EQ(parsePortNumber("COMx"), 0);
  EXPECT_EQ(parsePortNumber("CO"), 0);
  // The sign after the "COM" prefix is kept, so "COM-4" parses to -4.
  EXPECT_EQ(parsePortNumber("COM-4"), -4);
  // The order is by text with case ignored, not by number, so COM1, com10 and COM2 keep that
  // order.
  EXPECT_EQ(sortedPortNames({"COM2", "com10", "COM1"}), (std::vector<std::string>{"COM1", "com10", "COM2"}));
}

TEST(EfuseTable, CompleteEntriesOnly) {
  const zentor::IniFile ini = zentor::IniFile::parse(
      "[EFUSE_CONFIG]\n"
      "EFUSE_NAME1=chip_id\nEFUSE_START_BIT1=0\nEFUSE_BIT_WIDTH1=256\n"
      "EFUSE_NAME2=mac\nEFUSE_START_BIT2=0x100\nEFUSE_BIT_WIDTH2=48\n"
      "EFUSE_NAME3=nowidth\nEFUSE_START_BIT3=5\n"
      "EFUSE_NAME5=flags\nEFUSE_START_BIT5=512\nEFUSE_BIT_WIDTH5=0x20\n");
  const auto t = readEfuseTable(ini);
  // Entry 3 has no width and is dropped. Entry 5 is still read after the gap at 4, which leaves
  // three entries.
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].name, "chip_id");
  // The hex start bit 0x100 is read as 256.
  EXPECT_EQ(t[1].startBit, 256u);
  EXPECT_EQ(t[1].bitWidth, 48u);
  EXPECT_EQ(t[2].name, "flags");
  EXPECT_EQ(t[2].startBit, 512u);
  EXPECT_EQ(t[2].bitWidth, 32u);
}
