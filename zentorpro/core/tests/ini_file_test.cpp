#include "zentor/ini_file.hpp"

#include <gtest/gtest.h>

using namespace zentor;

TEST(IniFile, ReaderRules) {
  const IniFile ini = IniFile::parse(
      "; comment\n[Com_Config]\r\n  Baud =  921600 \r\nbaud=1\nnoequals\nNAME=\"quoted value\"\nEMPTY=\n"
      "[other]\nBAUD=5\n");
  EXPECT_EQ(ini.get("com_config", "BAUD").value(), "921600");  // first match wins
  EXPECT_EQ(ini.get("COM_CONFIG", "name").value(), "quoted value");
  EXPECT_EQ(ini.get("com_config", "EMPTY").value(), "");
  EXPECT_FALSE(ini.get("com_config", "noequals"));
  EXPECT_FALSE(ini.get("com_config", "missing"));
  EXPECT_EQ(ini.get("other", "baud").value(), "5");
  EXPECT_TRUE(ini.hasSection("OTHER"));
  EXPECT_FALSE(ini.hasSection("file_config"));
}

// Editing keeps every other line byte for byte; what is set reads back.
TEST(IniFile, EditInPlace) {
  IniFile ini = IniFile::parse("; top\n[A]\r\n k = 1 \n\n[b\nk=2\n[a]\nx=\"q\"\n\n");
  ini.set("a", "K", "7");  // the first k of a section named a, in place
  ini.set("A", "new", "8");  // after the last non-blank line of the last [a]
  ini.set("b", "k", "9");  // "[b" has no ']': read, never written into
  ini.addSection("a");     // there already
  EXPECT_EQ(ini.text(),
            "; top\r\n[A]\r\nK=7\r\n\r\n[b\r\nk=2\r\n[a]\r\nx=\"q\"\r\nnew=8\r\n\r\n[b]\r\nk=9\r\n");
  EXPECT_EQ(ini.get("a", "k").value(), "7");
  EXPECT_EQ(ini.get("a", "x").value(), "q");
  EXPECT_EQ(ini.get("A", "NEW").value(), "8");
  EXPECT_EQ(IniFile().text(), "");
}
