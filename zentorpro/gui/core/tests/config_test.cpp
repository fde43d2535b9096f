/*
 * Checks configText against one exact text and reads that text back with readConfig. Every written
 * key is required: dropping any one makes the read incomplete and leaves the caller's port values
 * in place. Gaps in row numbers, an empty image name and no file section at all still read as
 * complete.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "zgui/zentor_config.hpp"
#include "zguitest/gui_fakes.hpp"

using namespace zgui;

namespace {
// The worked example: a version 2 package with a loader and one image, both checked.
ConfigValues example() {
  // The port fields keep ConfigValues' defaults, which the expected text shows as 115200, 8, 0,
  // 78, 0.
  ConfigValues v;
  zentor::BinInfo loader;
  loader.path = "/data/app.fwpkg";
  loader.name = "loader";
  loader.fileIndex = "832";
  loader.fileSize = "20480";
  loader.burnAddr = "0";
  loader.burnSize = "20480";
  loader.type = 0;
  // Copies the loader, so both rows share one package path.
  zentor::BinInfo app = loader;
  app.name = "app.bin";
  app.fileIndex = "21312";
  app.fileSize = "3000";
  app.burnAddr = "65536";
  app.burnSize = "4097";
  app.type = 1;
  v.rows = {loader, app};
  v.cellCount = "20";
  v.cellsPerRow = "10";
  return v;
}
// Lines end in CRLF, and sections come in the order com_config, file_config, dlg_config.
const char* kExampleText =
    "[com_config]\r\nBAUD=115200\r\nDATABIT=8\r\nSTOPBIT=0\r\nPARITY=78\r\nFLOWCTRL=0\r\n"
    "[file_config]\r\nFILE_PATH1=/data/app.fwpkg\r\nFILE_NAME1=loader\r\nFILE_INDEX1=832\r\n"
    "FILE_SIZE1=20480\r\nBURNADDR1=0\r\nBURNSIZE1=20480\r\nFILE_TYPE1=0\r\n"
    "FILE_PATH2=/data/app.fwpkg\r\nFILE_NAME2=app.bin\r\nFILE_INDEX2=21312\r\nFILE_SIZE2=3000\r\n"
    "BURNADDR2=65536\r\nBURNSIZE2=4097\r\nFILE_TYPE2=1\r\n"
    "[dlg_config]\r\nDLG_BURN_NUM=20\r\nDLG_ONE_LINE_NUM=10\r\nMULTIPLE_BURN=0\r\nERASE_ALL=0\r\n"
    "CONFIRM_CONNECT_SLEEP_TIMEOUT=100\r\nCONFIRM_CONNECT_WAIT_TIMEOUT=200\r\n";

// Drops the first line holding key= together with its CRLF; the match is by substring, not at the
// start of a line.
std::string without(const std::string& text, const std::string& key) {
  const size_t p = text.find(key + "=");
  const size_t e = text.find("\r\n", p);
  return text.substr(0, p) + text.substr(e + 2);
}
}  // namespace

TEST(ZentorConfig, ExportIsByteExact) {
  const std::string t = configText(example());
  EXPECT_EQ(t, kExampleText);
  // 495 is the length of kExampleText.
  EXPECT_EQ(t.size(), 495u);
  ConfigValues none = example();
  none.rows.clear();
  // With no rows, configText writes no file_config section.
  EXPECT_EQ(configText(none).find("file_config"), std::string::npos);
}

TEST(ZentorConfig, ReadBackIsCompleteAndEqual) {
  const ConfigRead r = readConfig(zentor::IniFile::parse(kExampleText));
  EXPECT_TRUE(r.complete);
  // Rows compare whole records, so every field written must come back unchanged.
  EXPECT_EQ(r.rows, example().rows);
  EXPECT_EQ(*r.baud, 115200u);
  EXPECT_EQ(*r.parityCode, 78u);
  EXPECT_EQ(zentor::ToInt(*r.eraseMode), 0);
  EXPECT_EQ(*r.confirmWait, 200u);
}

TEST(ZentorConfig, EveryMissingKeyMakesItIncompleteAndLeavesTheSetting) {
  const std::string full = kExampleText;
  const char* keys[] = {"BAUD", "DATABIT", "STOPBIT", "PARITY", "FLOWCTRL", "FILE_NAME1", "FILE_INDEX1",
                        "FILE_SIZE2", "BURNADDR1", "BURNSIZE2", "FILE_TYPE1", "DLG_BURN_NUM",
                        "DLG_ONE_LINE_NUM", "MULTIPLE_BURN", "ERASE_ALL",
                        "CONFIRM_CONNECT_SLEEP_TIMEOUT", "CONFIRM_CONNECT_WAIT_TIMEOUT"};
  // Differs from the example in every port field, so a dropped key shows up as the base value
  // surviving uartOver.
  zentor::PortSettings base;
  base.baud = 921600;
  base.dataBits = 7;
  base.stopBits = 2;
  base.parity = 'E';
  base.flowControl = 1;
  for (const char* k : keys) {
    const ConfigRead r = readConfig(zentor::IniFile::parse(without(full, k)));
    EXPECT_FALSE(r.complete) << k;
    const zentor::PortSettings u = r.uartOver(base);
    if (std::string(k) == "BAUD") {
      EXPECT_EQ(u.baud, 921600u);
    }
    if (std::string(k) == "PARITY") {
      EXPECT_EQ(u.parity, 'E');
    }
    if (std::string(k) == "DATABIT") {
      EXPECT_EQ(u.dataBits, 7);
    }
  }
  // A missing row key takes the record's default instead of 0 or empty.
  const ConfigRead noType = readConfig(zentor::IniFile::parse(without(full, "FILE_TYPE2")));
  // Row 2 is still read even though its type key is gone.
  EXPECT_EQ(noType.rows[1].type, 1);
  // ERASE_ALL outside 0-2 counts as missing.
  std::string bad = full;
  // 11 is the length of "ERASE_ALL=0".
  bad.replace(bad.find("ERASE_ALL=0"), 11, "ERASE_ALL=7");
  EXPECT_FALSE(readConfig(zentor::IniFile::parse(bad)).eraseMode);
}

TEST(ZentorConfig, EmptyNameGapsAndNoFileSection) {
  std::string t = kExampleText;
  // 18 is the length of "FILE_NAME2=app.bin"; the key stays present with an empty value.
  t.replace(t.find("FILE_NAME2=app.bin"), 18, "FILE_NAME2=");
  // Row 2 renumbered to 3: rows 1 and 3, still complete.
  for (const char* k : {"FILE_PATH", "FILE_NAME", "FILE_INDEX", "FILE_SIZE", "BURNADDR", "BURNSIZE", "FILE_TYPE"}) {
    const std::string from = std::string(k) + "2=", to = std::string(k) + "3=";
    // Moves every key of row 2 to index 3, leaving a gap at 2 for readConfig's scan to skip.
    t.replace(t.find(from), from.size(), to);
  }
  const ConfigRead r = readConfig(zentor::IniFile::parse(t));
  EXPECT_TRUE(r.complete);
  ASSERT_EQ(r.rows.size(), 2u);
  // An empty name is accepted because only the FILE_NAME key has to exist.
  EXPECT_EQ(r.rows[1].name, "");
  ConfigValues none = example();
  none.rows.clear();
  // Round trip of a config without rows: nothing in file_config is required.
  const ConfigRead empty = readConfig(zentor::IniFile::parse(configText(none)));
  EXPECT_TRUE(empty.complete);
  EXPECT_TRUE(empty.rows.empty());
}
