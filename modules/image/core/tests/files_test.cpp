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

TEST_F(TempDir, ReadAndHash) {
  std::string content(3 * 1024 * 1024 + 5, 'x');
  write("body", content);
  ReadFile f = open_for_read(path("body"));
  ASSERT_TRUE(f.is_open());
  EXPECT_EQ(f.size(), content.size());
  Bytes buf(content.size() + 10);
  Sha256 h;
  EXPECT_EQ(f.read_into(buf.data(), buf.size(), &h), content.size());
  Digest whole = sha256(ByteView(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
  EXPECT_EQ(h.finish(), whole);

  ReadFile g = open_for_read(path("body"));
  Sha256 h2;
  EXPECT_EQ(g.hash_up_to(g.size(), h2, 4096), content.size());
  EXPECT_EQ(h2.finish(), whole);

  EXPECT_FALSE(open_for_read(dir).is_open());
  EXPECT_FALSE(open_for_read(path("none")).is_open());
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  ReadFile fifo = open_for_read(path("fifo"));  // must not block
  EXPECT_TRUE(fifo.is_open());
}

TEST_F(TempDir, AtomicReplace) {
  Bytes data = {1, 2, 3};
  EXPECT_TRUE(atomic_replace(path("h.bin"), data));
  EXPECT_EQ(read("h.bin"), std::string("\x01\x02\x03"));
  write("h.bin", "old content that is longer");
  EXPECT_TRUE(atomic_replace(path("h.bin"), data));
  EXPECT_EQ(read("h.bin"), std::string("\x01\x02\x03"));

  // a symlink at the target is replaced, its target untouched
  write("victim", "keep");
  ASSERT_EQ(::symlink(path("victim").c_str(), path("s.bin").c_str()), 0);
  EXPECT_TRUE(atomic_replace(path("s.bin"), data));
  EXPECT_EQ(read("victim"), "keep");
  struct stat st;
  ASSERT_EQ(::lstat(path("s.bin").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  // a folder at the target: failure, nothing left behind
  ASSERT_EQ(::mkdir(path("d.bin").c_str(), 0700), 0);
  int before = entries();
  int err = 0;
  EXPECT_FALSE(atomic_replace(path("d.bin"), data, &err));
  EXPECT_NE(err, 0);
  EXPECT_EQ(entries(), before);
  EXPECT_FALSE(atomic_replace(path("missing/x.bin"), data));
  EXPECT_FALSE(atomic_replace("", data));
}
