#include "zentor/ini_file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// The writer writes only what reads back as itself; anything else leaves the text untouched.
TEST(IniFile, SetRefusesWhatCannotReadBack) {
  const std::string before = "; top\r\n[a]\r\nk=1\r\n[b\r\nx=2\r\n";
  struct Row {
    std::string section, key, value;
  };
  const std::vector<Row> refused = {
      {"", "k", "v"},      {" x", "k", "v"},    {"x ", "k", "v"},   {"\tx", "k", "v"},
      {"a]b", "k", "v"},   {"]", "k", "v"},     {"a\nb", "k", "v"}, {"a\rb", "k", "v"},
      {"x\n", "k", "v"},   {";x", "k", "v"},    {"#x", "k", "v"},   {"a\x01" "b", "k", "v"},
      {"\x7f", "k", "v"},  {"a", "", "v"},      {"a", " k", "v"},   {"a", "k ", "v"},
      {"a", "k=x", "v"},   {"a", "=", "v"},     {"a", "[k", "v"},   {"a", ";k", "v"},
      {"a", "#k", "v"},    {"a", "k\n", "v"},   {"a", "k\rx", "v"}, {"a", "k", "v\nk=2"},
      {"a", "k", "v\r"},   {"a", "k", " v"},    {"a", "k", "v "},   {"a", "k", "\tv"},
      {"a", "k", "\"q\""}, {"a", "k", "\"\""},  {"new", "k", "\n"},
  };
  for (const Row& r : refused) {
    const std::string what = "[" + r.section + "] " + r.key + "=" + r.value;
    IniFile ini = IniFile::parse(before);
    const std::string text = ini.text();
    EXPECT_FALSE(ini.set(r.section, r.key, r.value)) << what;
    EXPECT_EQ(ini.text(), text) << what;
    EXPECT_EQ(ini.get("a", "k").value(), "1") << what;
  }
  for (const std::string section : {"", " x", "a]b", "x\n", ";x", "#x"}) {
    IniFile ini = IniFile::parse(before);
    EXPECT_FALSE(ini.addSection(section)) << section;
    EXPECT_EQ(ini.text(), IniFile::parse(before).text()) << section;
  }

  // Odd but sound: written, and read back from the text as well.
  const std::vector<Row> written = {
      {"a[b", "k", "v"}, {"[x", "k", "v"},     {"a b", "k", "v"},   {"A", "K", "7"},
      {"a", "a]b", "v"}, {"a", "k k", "v"},    {"a", "k", "a=b"},   {"a", "k", "\""},
      {"a", "k", ""},    {"a", "k", "x\"y\""}, {"a", "k", "a\tb"},  {"new", "k;", "#v"},
  };
  for (const Row& r : written) {
    const std::string what = "[" + r.section + "] " + r.key + "=" + r.value;
    IniFile ini = IniFile::parse(before);
    EXPECT_TRUE(ini.set(r.section, r.key, r.value)) << what;
    EXPECT_EQ(ini.get(r.section, r.key), r.value) << what;
    EXPECT_EQ(IniFile::parse(ini.text()).get(r.section, r.key), r.value) << what;
    EXPECT_EQ(ini.get("b", "x").value(), "2") << what;
  }
}
