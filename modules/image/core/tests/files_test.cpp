/*
 * Checks the stat-based path queries against real files, symbolic links and a folder, inside a
 * fresh temporary folder for each test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <string>

#include "imagecore/files.hpp"

using namespace imagecore;

namespace {

// Each test gets its own folder from mkdtemp, which TearDown removes with rm -rf.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/imagecore_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
  std::string path(const std::string& name) const { return dir + "/" + name; }
  void write(const std::string& name, const std::string& content) { std::ofstream(path(name), std::ios::binary) << content; }
  std::string read(const std::string& name) {
    std::ifstream f(path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // Counts folder entries, skipping "." and "..", and with them any name that starts with two
  // dots.
  int entries() {
    int n = 0;
    DIR* d = ::opendir(dir.c_str());
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.' || (e->d_name[1] && e->d_name[1] != '.') ? 1 : 0;
    ::closedir(d);
    return n;
  }
  std::string dir;
};

}  // namespace

// Links are followed: a link to a file exists and is a usable file, while a dangling one does not
// exist. An empty name, or one with an embedded NUL, never exists, and a folder is not a usable
// file.
TEST_F(TempDir, ExistenceRules) {
  write("f", "abc");
  ASSERT_EQ(::symlink(path("f").c_str(), path("link").c_str()), 0);
  ASSERT_EQ(::symlink(path("none").c_str(), path("dangling").c_str()), 0);
  EXPECT_TRUE(path_exists(path("f")));
  EXPECT_TRUE(path_exists(path("link")));
  EXPECT_FALSE(path_exists(path("dangling")));
  EXPECT_TRUE(path_exists(dir));
  EXPECT_FALSE(path_exists(""));
  EXPECT_FALSE(path_exists(std::string("a\0b", 3)));
  EXPECT_TRUE(is_folder(dir));
  EXPECT_FALSE(is_usable_file(dir));
  EXPECT_TRUE(is_usable_file(path("link")));
  EXPECT_EQ(file_size(path("f")), 3);
  EXPECT_EQ(file_size(path("none")), -1);
}
