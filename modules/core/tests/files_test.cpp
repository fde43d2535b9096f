// SHA-256 and whole-file reading and hashing, in a fresh folder per test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "mcore/files.hpp"
#include "mcore/hex.hpp"
#include "mcore/sha256.hpp"

using namespace mcore;

namespace {

// Views a string's bytes for the hashing helpers.
const std::uint8_t* u8(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }
std::string hex(const Digest& d) { return hex_lower(d.data(), d.size()); }
Digest digest_of(const std::string& s) { return sha256(u8(s), s.size()); }

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mcore_files_test.XXXXXX";
    // mkdtemp fills in the X's of tmpl in place, so tmpl then holds the new folder's name.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  // Removes the folder and everything the test left in it, through the shell.
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
  std::string path(const std::string& name) const { return dir + "/" + name; }
  void write(const std::string& name, const std::string& content) {
    // The unnamed stream closes at the end of the statement, so the file is complete before the
    // test reads it.
    std::ofstream(path(name), std::ios::binary) << content;
  }
  std::string dir;
};

}  // namespace

TEST(Sha256, KnownVectorsAndStreaming) {
  // Digests of the empty input and of "abc", checked as hex text.
  EXPECT_EQ(hex(sha256(nullptr, 0)), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(digest_of("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::vector<std::uint8_t> big(3 * 1000 * 1000 + 7);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31);
  Sha256 s;
  // Pieces of 65537 bytes never line up with 64-byte blocks, so streaming across uneven edges must
  // match the one-shot digest.
  for (std::size_t off = 0; off < big.size(); off += 65537)
    s.update(big.data() + off, std::min<std::size_t>(65537, big.size() - off));
  EXPECT_EQ(s.finish(), sha256(big.data(), big.size()));
}

TEST_F(TempDir, ReadIntoAndHashUpToSeeEveryByte) {
  std::string content(3 * 1024 * 1024 + 5, 'x');
  write("body", content);
  ReadFile f = open_for_read(path("body"));
  ASSERT_TRUE(f.is_open());
  EXPECT_EQ(f.size(), content.size());
  // The buffer is larger than the file, so read_into must stop at end of file and report only the
  // bytes it read.
  std::vector<std::uint8_t> buf(content.size() + 10);
  Sha256 h;
  EXPECT_EQ(f.read_into(buf.data(), buf.size(), &h), content.size());
  const Digest whole = digest_of(content);
  EXPECT_EQ(h.finish(), whole);

  ReadFile g = open_for_read(path("body"));
  Sha256 h2;
  // Chunks of 4096 over 3 MiB + 5 bytes end on a 5-byte piece, and every byte must still reach the
  // hash.
  EXPECT_EQ(g.hash_up_to(g.size(), h2, 4096), content.size());
  EXPECT_EQ(h2.finish(), whole);
}

TEST_F(TempDir, WholeFileDigestAndContentAcrossChunkEdges) {
  // Read in 64 KiB chunks: sizes around the chunk edge must hash as one buffer does.
  for (std::size_t size : {0u, 1u, 65535u, 65536u, 65537u, 200000u}) {
    // Byte values vary with position, so a dropped or repeated chunk would change the digest.
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 31 + 7);
    write("f", content);
    auto d = sha256_file(path("f"));
    ASSERT_TRUE(d.has_value()) << size;
    EXPECT_EQ(*d, digest_of(content)) << size;
    auto whole = read_whole_file(path("f"));
    ASSERT_TRUE(whole.has_value()) << size;
    EXPECT_EQ(std::string(whole->begin(), whole->end()), content) << size;
  }
}

TEST_F(TempDir, UnreadablePathsGiveNothingAndAFifoOrDeviceIsRefusedAtOnce) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  // A FIFO without a writer would block a read for ever; /dev/zero would never end.
  for (const std::string& p : {path("missing"), dir, std::string(), std::string("a\0b", 3), path("fifo"),
                               std::string("/dev/zero"), std::string("/dev/null")}) {
    // The paths are a missing name, a folder, an empty path, a path with a NUL inside, a FIFO and
    // two character devices. Each must fail at open without a read.
    EXPECT_FALSE(open_for_read(p).is_open()) << p;
    EXPECT_FALSE(sha256_file(p).has_value()) << p;
    EXPECT_FALSE(read_whole_file(p).has_value()) << p;
  }
}

TEST_F(TempDir, InputRefusalsSayWhy) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  write("plain", "abc");
  write("locked", "x");
  ASSERT_EQ(::chmod(path("locked").c_str(), 0), 0);
  ASSERT_EQ(::symlink(path("plain").c_str(), path("link").c_str()), 0);
  ASSERT_EQ(::symlink(path("gone").c_str(), path("dangling").c_str()), 0);
  struct Row {
    std::string path;
    InputRefusal want;
  };
  const bool root = ::geteuid() == 0;  // root reads a file of mode 0
  // A link to a file is followed. A dangling link, a path under a plain file, an empty path and a
  // path with a NUL inside count as missing, while a folder, a FIFO and a device are not regular.
  for (const Row& r : {Row{path("plain"), InputRefusal::None}, Row{path("link"), InputRefusal::None},
                       Row{path("missing"), InputRefusal::Missing}, Row{path("dangling"), InputRefusal::Missing},
                       Row{path("plain/x"), InputRefusal::Missing}, Row{std::string(), InputRefusal::Missing},
                       Row{std::string("a\0b", 3), InputRefusal::Missing}, Row{dir, InputRefusal::NotRegular},
                       Row{path("fifo"), InputRefusal::NotRegular}, Row{"/dev/null", InputRefusal::NotRegular},
                       Row{path("locked"), root ? InputRefusal::None : InputRefusal::Unreadable}}) {
    InputFile in = open_input(r.path);
    EXPECT_EQ(in.refusal, r.want) << r.path;
    // The file is open exactly when there is no refusal.
    EXPECT_EQ(in.file.is_open(), r.want == InputRefusal::None) << r.path;
  }
  InputFile in = open_input(path("plain"));
  // The file held by an InputFile reads from its start.
  auto rest = read_rest(in.file);
  EXPECT_EQ(std::string(rest.begin(), rest.end()), "abc");
}

TEST_F(TempDir, FolderEntryIsTheEntryItself) {
  ASSERT_EQ(::mkdir(path("d").c_str(), 0700), 0);
  write("f", "x");
  ASSERT_EQ(::symlink(path("d").c_str(), path("to_d").c_str()), 0);
  EXPECT_TRUE(is_folder_entry(path("d")));
  EXPECT_FALSE(is_folder_entry(path("to_d")));  // a link is replaced, not entered
  EXPECT_FALSE(is_folder_entry(path("f")));
  EXPECT_FALSE(is_folder_entry(path("missing")));
  // An empty path is never a folder entry.
  EXPECT_FALSE(is_folder_entry(""));
}
