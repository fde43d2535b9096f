// Writing whole buffers and replacing files atomically, in a fresh folder per test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "zcommon/fd_write.hpp"
#include "zcommon/replace_file.hpp"
#include "ztest/process.hpp"

using zcommon::replace_file_atomically;

namespace {

// Gives a string's bytes as the byte pointer the in-memory replace overload is called with; the
// pointer is only valid while the string lives.
const std::uint8_t* u8(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// Helpers address files by name inside tmp's folder, so each test can check exactly which entries
// are left after a replacement.
class TempDir : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return tmp.file(name); }
  void write(const std::string& name, const std::string& content) {
    // Binary mode keeps the bytes as given; the temporary stream closes at the end of the
    // statement, so the file is complete before the test goes on.
    std::ofstream(path(name), std::ios::binary) << content;
  }
  std::string read(const std::string& name) {
    std::ifstream f(path(name), std::ios::binary);
    // A missing file leaves the stream failed and yields an empty string.
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::vector<std::string> entries() {
    std::vector<std::string> names;
    // Dot-files are listed too, so a leftover temporary file would show up here.
    for (const auto& e : std::filesystem::directory_iterator(tmp.path())) names.push_back(e.path().filename());
    // Sorted so comparisons with an expected vector do not depend on directory order.
    std::sort(names.begin(), names.end());
    return names;
  }
  ztest::TempDir tmp{"zcommon-files"};
};

}  // namespace

TEST(WriteAll, WritesEverythingThroughShortWritesAndReportsAClosedReader) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // More than a pipe holds: the writer sees short writes while the reader drains.
  const std::string data(1 << 20, 'q');
  std::string got;
  // The reader drains concurrently; without it write_all would stall once the pipe is full. Its
  // loop ends on end of file, after the write end is closed.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  });
  EXPECT_TRUE(zcommon::write_all(p[1], data.data(), data.size()));
  ::close(p[1]);
  // Joined before comparing, since the thread appends to got.
  reader.join();
  EXPECT_EQ(got, data);

  // A second pipe whose read end is closed at once, so any write to it fails.
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  struct sigaction ign{}, old{};
  // SIGPIPE ignored so the write fails with EPIPE instead of ending the test process; the old
  // action is restored afterwards.
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old);
  // Cleared so the check sees only what write_all left in errno.
  errno = 0;
  EXPECT_FALSE(zcommon::write_all(p[1], "x", 1));
  EXPECT_EQ(errno, EPIPE);
  ::sigaction(SIGPIPE, &old, nullptr);
  ::close(p[1]);
}

TEST_F(TempDir, AtomicReplaceWritesExactBytesAndLeavesNoTemporary) {
  // A null before means no file exists yet; otherwise each row overwrites what the previous row
  // left.
  const struct { const char* before; std::string data; } rows[] = {
      {nullptr, std::string("\1\2\3", 3)},                       // new file
      {"old content that is longer", std::string("\1\2\3", 3)},  // shorter over longer
      {"abc", std::string()},                                    // empty
      {"", std::string(100000, 'z')},                            // large
  };
  for (const auto& r : rows) {
    if (r.before) write("cfg.digest", r.before);
    // Starts at -1 so the check proves success sets it to 0.
    int err = -1;
    ASSERT_TRUE(replace_file_atomically(path("cfg.digest"), u8(r.data), r.data.size(), &err));
    EXPECT_EQ(err, 0);
    EXPECT_EQ(read("cfg.digest"), r.data);
    EXPECT_EQ(entries(), std::vector<std::string>{"cfg.digest"});
  }
}

TEST_F(TempDir, AtomicReplaceSwapsAPlantedSymlinkInsteadOfWritingThrough) {
  write("victim", "keep");
  ASSERT_EQ(::symlink(path("victim").c_str(), path("s.bin").c_str()), 0);
  const std::string data = "new";
  ASSERT_TRUE(replace_file_atomically(path("s.bin"), u8(data), data.size()));
  EXPECT_EQ(read("victim"), "keep");
  struct stat st{};
  // lstat looks at the entry itself: after the rename it is a regular file, not the link.
  ASSERT_EQ(::lstat(path("s.bin").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(read("s.bin"), "new");
}

TEST_F(TempDir, AtomicReplaceFailureKeepsTheOldEntryAndLeavesNothing) {
  ASSERT_EQ(::mkdir(path("d.bin").c_str(), 0700), 0);
  const std::uint8_t a[] = {1};
  // An errno_is of 0 accepts any nonzero error.
  const struct { std::string target; int errno_is; } rows[] = {
      {path("d.bin"), 0},                 // a folder where the file should be: rename refuses
      {path("missing/x.bin"), ENOENT},    // a missing folder: nothing can be created
      {"", ENOENT},
      {path("d.bin") + "/", EISDIR},      // no file name
      {std::string("a\0b", 3), ENOENT},
  };
  for (const auto& r : rows) {
    // Starts at 0 so EXPECT_NE proves the failure set it.
    int err = 0;
    EXPECT_FALSE(replace_file_atomically(r.target, a, 1, &err)) << r.target;
    EXPECT_NE(err, 0) << r.target;
    if (r.errno_is) {
      EXPECT_EQ(err, r.errno_is) << r.target;
    }
    EXPECT_EQ(entries(), std::vector<std::string>{"d.bin"}) << r.target;
  }
  struct stat st{};
  ASSERT_EQ(::stat(path("d.bin").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(TempDir, AtomicReplaceCreatesWithTheGivenModeAndStreamsFromAFill) {
  // With umask 022 the requested 0600 stays 0600, whereas the default 0666 would come out as 0644,
  // so the check shows the mode reached the creation.
  const mode_t old_mask = ::umask(022);
  const std::string chunk(8192, 'k');
  // The fill writes 5 chunks of 8192 bytes, 40960 in all, into the temporary file.
  ASSERT_TRUE(replace_file_atomically(
      path("key.pem"),
      [&](int fd) {
        for (int i = 0; i < 5; ++i)
          if (!zcommon::write_all(fd, chunk.data(), chunk.size())) return errno;
        return 0;
      },
      nullptr, 0600));
  ::umask(old_mask);
  struct stat st{};
  ASSERT_EQ(::stat(path("key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read("key.pem").size(), 5 * chunk.size());
}

TEST_F(TempDir, AtomicReplaceFillFailureKeepsTheOldFile) {
  write("loader.bin", "old");
  int err = 0;
  // The partial bytes stay in the abandoned temporary file and never reach loader.bin.
  EXPECT_FALSE(replace_file_atomically(
      path("loader.bin"),
      [](int fd) {
        zcommon::write_all(fd, "partial", 7);
        return EIO;
      },
      &err));
  EXPECT_EQ(err, EIO);
  EXPECT_EQ(read("loader.bin"), "old");
  EXPECT_EQ(entries(), std::vector<std::string>{"loader.bin"});

  // The exception passes out of replace_file_atomically; the PendingReplacement's destructor
  // removes the temporary file on the way.
  EXPECT_THROW(replace_file_atomically(path("loader.bin"), [](int) -> int { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_EQ(read("loader.bin"), "old");
  EXPECT_EQ(entries(), std::vector<std::string>{"loader.bin"});
}

// A name up to the folder's limit is replaced as any other: the temporary name beside it is cut
// to fit (never inside a UTF-8 sequence), and a name past the limit is refused before anything is
// made.
TEST_F(TempDir, AtomicReplaceTakesNamesUpToTheLimit) {
  const std::string e_acute = "\xc3\xa9";
  std::string utf8;
  while (utf8.size() + e_acute.size() <= 255) utf8 += e_acute;
  utf8 += "x";  // 255 bytes, two-byte characters up to the last
  // The rows take 255 bytes as the folder's name limit. With a 5-digit pid the extra part is 22
  // bytes, so a 255-byte name gets a 233-byte prefix; in the UTF-8 name byte 233 is a continuation
  // byte, so the prefix is cut back to 232.
  const struct { std::string name; int err; } rows[] = {
      {std::string(255, 'n'), 0}, {std::string(250, 'n'), 0}, {std::string(235, 'n'), 0},
      {std::string(200, 'n'), 0}, {utf8, 0}, {std::string(256, 'n'), ENAMETOOLONG},
  };
  for (const auto& r : rows) {
    const std::string label = std::to_string(r.name.size()) + " bytes";
    if (!r.err) write(r.name, "old");
    // Declared per row, so a failed assertion still abandons the temporary file through the
    // destructor.
    zcommon::PendingReplacement p;
    int err = -1;
    ASSERT_EQ(p.begin(path(r.name), 0666, &err), r.err == 0) << label;
    EXPECT_EQ(err, r.err) << label;
    if (r.err) {
      EXPECT_TRUE(entries().empty()) << label;
      continue;
    }
    // While it is pending, the temporary file is the other entry: a valid name of this file's.
    std::vector<std::string> names = entries();
    ASSERT_EQ(names.size(), 2u) << label;
    const std::string tmp = names[0] == r.name ? names[1] : names[0];
    EXPECT_LE(tmp.size(), 255u) << label;
    // The prefix lies between the leading dot and the last ".<pid>.".
    const std::size_t cut = tmp.rfind("." + std::to_string(::getpid()) + ".");
    ASSERT_TRUE(tmp[0] == '.' && cut != std::string::npos) << tmp;
    const std::string prefix = tmp.substr(1, cut - 1);
    EXPECT_EQ(r.name.compare(0, prefix.size(), prefix), 0) << label;
    // The cut never lands just before a continuation byte.
    EXPECT_TRUE(prefix.size() == r.name.size() || (static_cast<unsigned char>(r.name[prefix.size()]) & 0xC0) != 0x80)
        << label;
    const std::string data = "new content of " + label;
    ASSERT_TRUE(zcommon::write_all(p.fd(), data.data(), data.size()));
    ASSERT_TRUE(p.commit(&err)) << label << ": " << std::strerror(err);
    EXPECT_EQ(read(r.name), data) << label;
    EXPECT_EQ(entries(), std::vector<std::string>{r.name}) << label;
    // Removed so the next row starts from an empty folder, which the entry counts rely on.
    ASSERT_EQ(::unlink(path(r.name).c_str()), 0);
  }
}
