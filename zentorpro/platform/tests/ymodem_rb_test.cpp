// End to end against an independent receiver: our YMODEM blocks, written through SerialPort,
// into lrzsz's rb behind socat's pseudo-terminal; the file rb writes must match byte for byte.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <condition_variable>
#include <thread>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

#include "pkggen/pkg_builder.hpp"
#include "zentor/ymodem_blocks.hpp"
#include "zplat/serial_port.hpp"
#include "ztest/ports_dir.hpp"

extern char** environ;

using namespace zentor;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class RbBehindSocat {
 public:
  RbBehindSocat(const std::string& link, const std::string& outDir) {
    const std::string pty = "pty,raw,echo=0,link=" + link;
    const std::string sys = "SYSTEM:cd '" + outDir + "' && exec rb --ymodem";
    const char* argv[] = {"socat", pty.c_str(), sys.c_str(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "socat", &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    struct stat st {};
    const auto end = Clock::now() + 5s;
    while (pid_ > 0 && ::lstat(link.c_str(), &st) != 0 && Clock::now() < end) std::this_thread::sleep_for(5ms);
  }
  ~RbBehindSocat() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  int exitCode(std::chrono::milliseconds wait) {
    const auto end = Clock::now() + wait;
    int status = 0;
    while (Clock::now() < end) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(5ms);
    }
    return -2;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// What the port delivered, consumed one control byte at a time.
class Replies {
 public:
  void add(std::vector<uint8_t>&& c) {
    std::lock_guard<std::mutex> lk(mu_);
    bytes_.insert(bytes_.end(), c.begin(), c.end());
    cv_.notify_all();
  }
  int next(std::initializer_list<uint8_t> wanted, std::chrono::milliseconds wait = 5s) {
    std::unique_lock<std::mutex> lk(mu_);
    int found = -1;
    cv_.wait_for(lk, wait, [&] {
      for (; pos_ < bytes_.size(); ++pos_)
        for (uint8_t w : wanted)
          if (bytes_[pos_] == w) {
            found = w;
            ++pos_;
            return true;
          }
      return false;
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
};

}  // namespace

TEST(YmodemPeer, RbReceivesOurBlocksThroughTheSerialPort) {
  using namespace ymodem;
  // rb takes about 3.5 s per file (its own start-up and end-of-file waits): two files.
  for (size_t size : {size_t{1024}, size_t{20 * 1024 + 7}}) {
    ztest::PortsDir dir;
    const std::string out = dir.path() + "/out";
    ASSERT_EQ(::mkdir(out.c_str(), 0700), 0);
    RbBehindSocat rb(dir.path() + "/COM9", out);
    ASSERT_TRUE(rb.started());

    zplat::SerialPort port;
    Replies replies;
    port.setChunkCallback([&](std::vector<uint8_t>&& c) { replies.add(std::move(c)); });
    zplat::SerialPortConfig cfg;
    cfg.portNumber = 9;
    cfg.deliveryThreshold = 0;
    cfg.polling = false;
    ASSERT_EQ(port.Open(cfg), 1);

    const auto file = pkggen::SeededBytes(size, static_cast<uint32_t>(size));
    int header = -1;
    for (int tries = 0; tries < 5 && header != kAck; ++tries) {
      ASSERT_EQ(replies.next({kCrcRequest}), kCrcRequest);
      port.write(BuildHeaderBlock(0, "img.bin", std::to_string(size)));
      header = replies.next({kAck}, 1500ms);
    }
    ASSERT_EQ(header, kAck);
    ASSERT_EQ(replies.next({kCrcRequest}), kCrcRequest);
    uint8_t n = 1;
    for (size_t at = 0; at < size; at += kLongDataSize, ++n) {
      port.write(BuildDataBlock(n, file.data() + at, std::min(kLongDataSize, size - at)));
      ASSERT_EQ(replies.next({kAck, kNak}), kAck) << "block at " << at;
    }
    int r = kNak;
    for (int tries = 0; tries < 3 && r == kNak; ++tries) {
      port.write(std::vector<uint8_t>{kEot});
      r = replies.next({kAck, kNak});
    }
    ASSERT_EQ(r, kAck);
    ASSERT_EQ(replies.next({kCrcRequest}), kCrcRequest);
    port.write(BuildClosingBlock());
    EXPECT_EQ(rb.exitCode(5s), 0);
    port.Close();
    std::ifstream f(out + "/img.bin", std::ios::binary);
    const std::vector<uint8_t> got{std::istreambuf_iterator<char>(f), {}};
    EXPECT_EQ(got, file) << size;
    ::unlink((out + "/img.bin").c_str());
    ::rmdir(out.c_str());
  }
}
