/*
 * Tests the path helpers with table-driven cases, each failure tagged with its input.
 * head_file_name drops a body path's last extension and appends "_head.bin". absolute_path
 * resolves a path against a base directory and normalises it. dir_name keeps the directory part.
 */
#include <gtest/gtest.h>

#include "imagecore/paths.hpp"

using namespace imagecore;

TEST(PathNames, HeadFileName) {
  // "/fw/.a.b" gives "/fw/.a_head.bin": a leading dot never starts an extension, but a later dot
  // does. "/fw.d/sys" shows that dots in directories are ignored, for both separators.
  struct Case { const char* body; const char* head; } cases[] = {
      {"/fw/sys.bin", "/fw/sys_head.bin"},       {"/fw/sys.old.bin", "/fw/sys.old_head.bin"},
      {"/fw.d/sys", "/fw.d/sys_head.bin"},       {"/fw/.hidden", "/fw/.hidden_head.bin"},
      {"/fw/..x", "/fw/..x_head.bin"},           {"/fw/.a.b", "/fw/.a_head.bin"},
      {"/fw/a.", "/fw/a_head.bin"},              {"D:\\fw.d\\sys", "D:\\fw.d\\sys_head.bin"},
      {"D:\\fw\\sys.bin", "D:\\fw\\sys_head.bin"}, {"sys.bin", "sys_head.bin"},
      {"", "_head.bin"}};
  for (const auto& c : cases) EXPECT_EQ(head_file_name(c.body), c.head) << c.body;
  EXPECT_EQ(replace_extension("dir/sys.bin", ".img"), "dir/sys.img");
  EXPECT_EQ(replace_extension("dir/sys", ".img"), "dir/sys.img");
  EXPECT_EQ(replace_extension("a.img", ".bin"), "a.bin");
}

TEST(PathNames, AbsoluteAndFolder) {
  // "../../../.." stops at "/", "//srv/x" keeps its double leading slash while "///a" collapses to
  // one, and "" yields the base itself.
  struct Case { const char* path; const char* abs; } cases[] = {
      {"out/h.bin", "/work/x/out/h.bin"}, {"./a/../b", "/work/x/b"}, {"/e/out//h.bin", "/e/out/h.bin"},
      {"../../../..", "/"}, {"/", "/"}, {"//srv/x", "//srv/x"}, {"///a", "/a"}, {"", "/work/x"}};
  for (const auto& c : cases) EXPECT_EQ(absolute_path(c.path, "/work/x"), c.abs) << c.path;
  EXPECT_EQ(dir_name("/e/out/h.bin"), "/e/out");
  EXPECT_EQ(dir_name("/h.bin"), "/");
  EXPECT_EQ(dir_name("h.bin"), "");
  EXPECT_EQ(dir_name("/a//b"), "/a");
}
