/*
 * Checks ReplaceFile and ReplaceFileFrom. A write creates missing parent folders, and copying a
 * file onto itself keeps its content. The result is readable and writable by its owner but not
 * writable by anyone else, and a symbolic link at the target is replaced rather than written
 * through.
 */
#include "zentor/regular_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "ztest/process.hpp"

using namespace zentor;

TEST(ReplaceFile, CopyOntoItselfKeepsTheContent) {
  ztest::TempDir home;
  const std::string f = home.file("a/b/c.ini");
  ASSERT_TRUE(ReplaceFile(f, "hello\r\n"));
  ASSERT_TRUE(ReplaceFileFrom(f, f));
  std::string back;
  ASSERT_TRUE(ReadWholeFile(f, back));
  EXPECT_EQ(back, "hello\r\n");
  // Readable by all, writable by the owner only.
  using std::filesystem::perms;
  const perms p = std::filesystem::status(f).permissions();
  EXPECT_EQ(p & (perms::owner_read | perms::owner_write), perms::owner_read | perms::owner_write);
  EXPECT_EQ(p & (perms::group_write | perms::others_write | perms::owner_exec), perms::none);
  // A link at the target is replaced, not written through.
  const std::string victim = home.file("victim");
  ASSERT_TRUE(ReplaceFile(victim, "keep"));
  const std::string link = home.file("link.ini");
  std::filesystem::create_symlink(victim, link);
  ASSERT_TRUE(ReplaceFile(link, "new"));
  ASSERT_TRUE(ReadWholeFile(victim, back));
  EXPECT_EQ(back, "keep");
  // The failed copy from a missing source leaves the target at its 7 bytes, "hello\r\n".
  EXPECT_FALSE(ReplaceFileFrom(f, home.file("missing")));
  EXPECT_EQ(std::filesystem::file_size(f), 7u);
}
