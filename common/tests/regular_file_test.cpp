// Opening files by name only when they are regular files, never blocking, in a fresh folder per
// test. An inotify watch on the folder tells which entries were opened at all.
#include "zcommon/regular_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <set>
#include <string>

#include "ztest/process.hpp"

using zcommon::FileRefusal;
using zcommon::LookupRule;

namespace {

class RegularFile : public ::testing::Test {
 protected:
  void SetUp() override {
    watch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch_, 0);
    ASSERT_GE(::inotify_add_watch(watch_, tmp.path().c_str(), IN_OPEN), 0);
  }
  void TearDown() override {
    if (watch_ >= 0) ::close(watch_);
  }
  std::string path(const std::string& name) const { return tmp.file(name); }
  void write(const std::string& name, const std::string& content) {
    std::ofstream(path(name), std::ios::binary) << content;
  }
  // The names of the folder's entries opened since the last call. An open is reported before the
  // call that made it returns, so nothing is waited for.
  std::set<std::string> opened() {
    std::set<std::string> names;
    alignas(inotify_event) char buf[4096];
    ssize_t n;
    while ((n = ::read(watch_, buf, sizeof buf)) > 0) {
      for (char* p = buf; p < buf + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        if (e->len) names.insert(e->name);
        p += sizeof(inotify_event) + e->len;
      }
    }
    return names;
  }

  ztest::TempDir tmp{"zcommon-regular"};
  int watch_ = -1;
};

bool blocking_and_cloexec(int fd) {
  return (::fcntl(fd, F_GETFL) & O_NONBLOCK) == 0 && (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

}  // namespace

TEST_F(RegularFile, ReadRefusalsAndWhatIsNeverOpened) {
  write("plain", "abc");
  ASSERT_EQ(::symlink(path("plain").c_str(), path("link").c_str()), 0);
  ASSERT_EQ(::symlink(path("gone").c_str(), path("dangling").c_str()), 0);
  ASSERT_EQ(::mkdir(path("folder").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);  // no writer: a blocking open would hang
  // A device of our own beside the others, so the watch sees whether it was opened.
  const bool device = ::mknod(path("null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;

  // Both rules agree here: they differ only for a path that cannot be looked up (below).
  const struct { std::string path; FileRefusal want; } rows[] = {
      {path("plain"), FileRefusal::None},
      {path("link"), FileRefusal::None},
      {path("missing"), FileRefusal::Missing},
      {path("dangling"), FileRefusal::Missing},
      {path("plain/x"), FileRefusal::Missing},
      {"", FileRefusal::Missing},
      {std::string(path("plain") + '\0' + "x"), FileRefusal::Missing},
      {path("folder"), FileRefusal::NotRegular},
      {path("fifo"), FileRefusal::NotRegular},
      {path("null"), device ? FileRefusal::NotRegular : FileRefusal::Missing},
      {"/dev/null", FileRefusal::NotRegular},
  };
  for (const auto& r : rows) {
    for (const LookupRule rule : {LookupRule{}, LookupRule{FileRefusal::Missing}}) {
      opened();
      const zcommon::OpenedFile f = zcommon::open_regular_file(r.path, rule);
      EXPECT_EQ(f.refusal, r.want) << r.path;
      EXPECT_EQ(f.fd >= 0, r.want == FileRefusal::None) << r.path;
      if (f.fd >= 0) {
        EXPECT_TRUE(blocking_and_cloexec(f.fd)) << r.path;
        char buf[8];
        EXPECT_EQ(static_cast<std::uint64_t>(::read(f.fd, buf, sizeof buf)), f.size) << r.path;
        ::close(f.fd);
      }
      // Only a regular file is ever opened.
      const std::set<std::string> seen = opened();
      for (const char* name : {"folder", "fifo", "null"}) EXPECT_EQ(seen.count(name), 0u) << r.path;

      // stat alone says the same.
      std::uint64_t size = 0;
      EXPECT_EQ(zcommon::stat_regular_file(r.path, &size, rule), r.want) << r.path;
      if (r.want == FileRefusal::None) {
        EXPECT_EQ(size, 3u) << r.path;
      }
      EXPECT_TRUE(opened().empty()) << r.path;
    }
  }
  // The watch does see an open.
  const zcommon::OpenedFile f = zcommon::open_regular_file(path("plain"));
  ASSERT_GE(f.fd, 0);
  EXPECT_EQ(f.size, 3u);
  ::close(f.fd);
  EXPECT_EQ(opened(), std::set<std::string>{"plain"});
}

// Root reads a file of mode 0 and searches any folder: the rights are checked as another user.
TEST_F(RegularFile, PermissionsMakeAFileUnreadableAndAPathUnreachable) {
  write("locked", "x");
  ASSERT_EQ(::chmod(path("locked").c_str(), 0), 0);
  ASSERT_EQ(::mkdir(path("closed").c_str(), 0700), 0);
  write("closed/f", "x");
  ASSERT_EQ(::chmod(path("closed").c_str(), 0), 0);
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  struct Reopen {  // so the scratch folder can be removed whatever fails
    std::string dir;
    ~Reopen() { ::chmod(dir.c_str(), 0700); }
  } reopen{path("closed")};

  auto look = [&] {
    const LookupRule missing{FileRefusal::Missing};
    std::array<FileRefusal, 5> got{};
    std::uint64_t size = 0;
    got[0] = zcommon::stat_regular_file(path("locked"), &size);  // only the open finds it unreadable
    for (const LookupRule rule : {LookupRule{}, missing}) {
      const zcommon::OpenedFile f = zcommon::open_regular_file(path("locked"), rule);
      if (f.fd >= 0) ::close(f.fd);
      got[rule.unreachable == FileRefusal::Missing ? 2 : 1] = f.refusal;
    }
    got[3] = zcommon::open_regular_file(path("closed/f")).refusal;
    got[4] = zcommon::open_regular_file(path("closed/f"), missing).refusal;
    return got;
  };
  std::array<FileRefusal, 5> got{};
  if (::geteuid() != 0) {
    got = look();
  } else {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
      got = look();
      ::_exit(::write(p[1], got.data(), sizeof got) == static_cast<ssize_t>(sizeof got) ? 0 : 11);
    }
    ::close(p[1]);
    EXPECT_EQ(::read(p[0], got.data(), sizeof got), static_cast<ssize_t>(sizeof got));
    ::close(p[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  const std::array<FileRefusal, 5> want{FileRefusal::None, FileRefusal::Unreadable, FileRefusal::Unreadable,
                                        FileRefusal::Unreadable, FileRefusal::Missing};
  EXPECT_EQ(got, want);
}

TEST_F(RegularFile, WriteTargetsOnlyRegularAndNeverBlocks) {
  write("old", "abc");
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(path("folder").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(path("old").c_str(), path("link").c_str()), 0);
  constexpr int kAppend = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW;
  struct Row {
    std::string path;
    int flags;
    bool ok;
    int error;  // when refused: the open's errno, or 0 for a target of the wrong kind
  };
  const Row rows[] = {
      {path("new"), kAppend, true, 0},
      {path("old"), kAppend, true, 0},
      {path("fifo"), kAppend, false, ENXIO},  // no reader: a blocking open would hang
      {path("folder"), kAppend, false, EISDIR},
      {path("link"), kAppend, false, ELOOP},
      {path("link"), O_WRONLY | O_APPEND, true, 0},  // followed when the caller allows it
      {"/dev/null", O_WRONLY, false, 0},
  };
  for (const Row& r : rows) {
    int error = -1;
    const int fd = zcommon::open_regular_for_write(r.path, r.flags, 0644, false, &error);
    EXPECT_EQ(fd >= 0, r.ok) << r.path;
    EXPECT_EQ(error, r.error) << r.path;
    if (fd >= 0) {
      EXPECT_TRUE(blocking_and_cloexec(fd)) << r.path;
      EXPECT_EQ(::write(fd, "z", 1), 1);
      ::close(fd);
    }
  }
  std::ifstream in(path("old"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "abczz");

  // A FIFO someone reads is opened, then refused as of the wrong kind.
  const int reader = ::open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  int error = -1;
  EXPECT_EQ(zcommon::open_regular_for_write(path("fifo"), kAppend, 0644, false, &error), -1);
  EXPECT_EQ(error, 0);
  ::close(reader);

  // Only the user's own file when asked.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(path("old").c_str(), 65534, 65534), 0);
    EXPECT_EQ(zcommon::open_regular_for_write(path("old"), kAppend, 0644, true, &error), -1);
    EXPECT_EQ(error, 0);
    const int fd = zcommon::open_regular_for_write(path("old"), kAppend, 0644, false, &error);
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
  }
  const int fd = zcommon::open_regular_for_write(path("mine"), kAppend, 0644, true, &error);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
}
