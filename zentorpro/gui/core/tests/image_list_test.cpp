#include <gtest/gtest.h>

#include "zgui/image_list_model.hpp"

using namespace zgui;

namespace {
zentor::BinInfo row(const std::string& name, const std::string& path, int type, const std::string& size = "10") {
  zentor::BinInfo b;
  b.name = name;
  b.path = path;
  b.type = type;
  b.fileSize = size;
  b.fileIndex = "100";
  b.burnAddr = "0x1000";
  b.burnSize = "0x100";
  return b;
}
std::string names(const zentor::BinList& l) {
  std::string s;
  for (const auto& b : l) s += b.name + ";";
  return s;
}
}  // namespace

TEST(ImageListModel, FillChecksAllButRadioConfigAndReadsBack) {
  ImageListModel m;
  m.fill({row("loader", "/p", 0), row("app", "/p", 1), row("rf", "/p", 13)});
  ASSERT_EQ(m.rowCount(), 3u);
  EXPECT_TRUE(m.checked(0));
  EXPECT_FALSE(m.checked(2));
  EXPECT_EQ(m.text(2, 7), "13");
  EXPECT_FALSE(m.allChecked());
  const auto back = m.collectChecked();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1], row("app", "/p", 1));
  m.setText(1, 7, "0x0d");  // the type column is read with StrToUInt
  EXPECT_EQ(m.collectChecked()[1].type, 13);
}

TEST(ImageListModel, DeleteCheckedKeepsOrder) {
  ImageListModel m;
  m.fill({row("a", "/p", 1), row("b", "/p", 13), row("c", "/p", 1), row("d", "/p", 13)});
  m.deleteChecked();
  ASSERT_EQ(m.rowCount(), 2u);
  EXPECT_EQ(m.text(0, 1), "b");
  EXPECT_EQ(m.text(1, 1), "d");
  m.setAllChecked(true);
  EXPECT_TRUE(m.allChecked());
  m.deleteChecked();
  EXPECT_EQ(m.rowCount(), 0u);
}

TEST(ImageListModel, UpdateFromPackageRules) {
  ImageListModel m;
  m.fill({row("app", "/p", 1), row("", "/plain.bin", 1, "5"), row("app", "/p", 13)});
  m.setChecked(2, true);
  // Rule 1: a named image matching path, name and type gets columns 3-6.
  auto fresh = row("app", "/p", 1);
  fresh.burnAddr = "0x2000";
  fresh.fileIndex = "200";
  EXPECT_TRUE(m.updateFromPackage({fresh}));
  EXPECT_EQ(m.text(0, 5), "0x2000");
  EXPECT_EQ(m.text(0, 3), "200");
  EXPECT_EQ(m.text(2, 5), "0x1000");  // other type: untouched
  EXPECT_FALSE(m.updateFromPackage({fresh}));
  // Rule 2: a plain image gets its size only.
  auto plain = row("", "/plain.bin", 1, "6");
  plain.burnAddr = "0x9";
  EXPECT_TRUE(m.updateFromPackage({plain}));
  EXPECT_EQ(m.text(1, 4), "6");
  EXPECT_EQ(m.text(1, 5), "0x1000");
  // Unchecked rows and renamed images are left alone.
  m.setChecked(0, false);
  fresh.burnAddr = "0x3000";
  EXPECT_FALSE(m.updateFromPackage({fresh}));
  EXPECT_FALSE(m.updateFromPackage({row("renamed", "/p", 1)}));
}

TEST(ImageListModel, WalksStopBeyond4096Rows) {
  ImageListModel m;
  zentor::BinList many(4097, row("x", "/p", 1));
  m.fill(many);
  EXPECT_FALSE(m.walkable());
  many[0].burnAddr = "0x5";
  EXPECT_FALSE(m.updateFromPackage(many));
  EXPECT_EQ(names(m.readChecked(2)), "x;x;");
}

// A package rebuilt with the same layout differs from its rows only in the stamp: that is a
// change, and the rows hand the new stamp on. Named images and plain files alike; rows the read
// does not match keep theirs.
TEST(ImageListModel, StampsTravelWithTheRowsAndARebuildIsAChange) {
  auto stamped = [](zentor::BinInfo b, uint64_t ino) {
    b.stamp.known = true;
    b.stamp.ino = ino;
    return b;
  };
  ImageListModel m;
  m.fill({stamped(row("app", "/p", 1), 1), stamped(row("", "/plain.bin", 1), 2), stamped(row("nv", "/q", 1), 3)});
  EXPECT_EQ(m.collectChecked()[0].stamp, stamped(row("app", "/p", 1), 1).stamp);
  EXPECT_FALSE(m.updateFromPackage({stamped(row("app", "/p", 1), 1)}));
  EXPECT_TRUE(m.updateFromPackage({stamped(row("app", "/p", 1), 7), stamped(row("", "/plain.bin", 1), 8)}));
  const zentor::BinList back = m.collectChecked();
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0].stamp.ino, 7u);
  EXPECT_EQ(back[1].stamp.ino, 8u);
  EXPECT_EQ(back[2].stamp.ino, 3u);
  EXPECT_EQ(back[0], row("app", "/p", 1));  // no cell changed
}
