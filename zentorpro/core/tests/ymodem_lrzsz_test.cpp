// Our YMODEM scanners against an independent sender: lrzsz's sb on the slave side of a
// pseudo-terminal, received the way the export receiver takes blocks apart.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <fstream>
#include <string>
#include <vector>

#include "pkggen/pkg_builder.hpp"
#include "zentor/scanners.hpp"
#include "zentor/ymodem_blocks.hpp"
#include "ztest/process.hpp"
#include "ztest/wait_bound.hpp"

using namespace zentor;
using Clock = std::chrono::steady_clock;

namespace {

class Lrzsz {
 public:
  Lrzsz(const std::vector<std::string>& argv, const std::string& cwd) {
    int slave = -1;
    if (::openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) return;
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);  // the child must not hold the board side open
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
    ztest::Child::Options o;
    o.stdinFd = slave;
    o.stdoutFd = slave;
    o.newSession = true;
    o.cwd = cwd;
    child_ = std::make_unique<ztest::Child>(argv, o);
    ::close(slave);
  }
  ~Lrzsz() {
    if (child_) child_->stop(SIGKILL);
    if (master_ >= 0) ::close(master_);
  }
  bool ok() const { return master_ >= 0 && child_ && child_->started(); }

  void send(const std::vector<uint8_t>& b) {
    size_t done = 0;
    while (done < b.size()) {
      const ssize_t w = ::write(master_, b.data() + done, b.size() - done);
      if (w > 0) done += static_cast<size_t>(w);
      else if (w < 0 && errno != EINTR && errno != EAGAIN) return;
    }
  }
  void send(uint8_t byte) { send(std::vector<uint8_t>{byte}); }

  // Reads whatever arrives within the wait and appends it to in.
  bool pump(int waitMs = 20) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0) return false;
    uint8_t buf[4096];
    const ssize_t r = ::read(master_, buf, sizeof buf);
    if (r <= 0) return false;
    in.insert(in.end(), buf, buf + r);
    return true;
  }
  // sb's exit status (-1 after a signal), or -2 when it has not ended within 5 s (times the
  // shared wait factor); what it sends meanwhile is read, so it never blocks on a full line.
  int exitCode() {
    const auto end = Clock::now() + ztest::WaitBound(std::chrono::seconds(5));
    while (Clock::now() < end) {
      const int r = child_->wait(std::chrono::milliseconds(0));
      if (r != -1) return r == 128 ? -1 : r;
      pump(10);
    }
    return -2;
  }

  std::vector<uint8_t> in;

 private:
  int master_ = -1;
  std::unique_ptr<ztest::Child> child_;
};



}  // namespace

// sb's blocks, taken apart by our scanners as the export receiver does.
TEST(YmodemPeer, ScannersTakeApartWhatSbSends) {
  using namespace ymodem;
  for (size_t size : {size_t{100}, size_t{2048}, size_t{70000}}) {
    const ztest::TempDir scratch("zentor-ymodem");
    const std::string& dir = scratch.path();
    const auto file = pkggen::SeededBytes(size, 11);
    {
      std::ofstream o(dir + "/out.bin", std::ios::binary);
      o.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(size));
    }
    Lrzsz sb({"sb", "--ymodem", "-k", "out.bin"}, dir);
    ASSERT_TRUE(sb.ok());
    sb.send(kCrcRequest);
    const auto end = Clock::now() + ztest::WaitBound(std::chrono::seconds(10));
    ScanResult header;
    while (!header.found() && Clock::now() < end) {
      sb.pump();
      header = FindHeaderBlock(sb.in);
    }
    ASSERT_TRUE(header.found());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(header.frame.data() + 3)), "out.bin");
    EXPECT_EQ(header.fileSize, size);
    sb.in.erase(sb.in.begin(), sb.in.begin() + static_cast<long>(header.start + header.frame.size()));
    sb.send({kAck, kCrcRequest});

    std::vector<uint8_t> got;
    uint8_t expectNumber = 1;
    bool eot = false;
    while (!eot && Clock::now() < end) {
      if (sb.in.empty()) {
        sb.pump();
        continue;
      }
      if (sb.in[0] == kEot) {
        sb.in.erase(sb.in.begin());
        sb.send(kAck);
        eot = true;
        break;
      }
      const ScanResult r = sb.in[0] == kStx ? Find1KBlock(sb.in) : FindBlock(sb.in);
      if (!r.found()) {
        if (r.result == 1) sb.pump();
        else sb.in.erase(sb.in.begin());
        continue;
      }
      ASSERT_EQ(r.start, 0u);
      ASSERT_EQ(r.frame[1], expectNumber);
      ++expectNumber;
      got.insert(got.end(), r.frame.begin() + 3, r.frame.end() - 2);
      sb.in.erase(sb.in.begin(), sb.in.begin() + static_cast<long>(r.frame.size()));
      sb.send(kAck);
    }
    ASSERT_TRUE(eot);
    sb.send(kCrcRequest);
    ScanResult closing;
    while (!closing.found() && Clock::now() < end) {
      sb.pump();
      closing = FindHeaderBlock(sb.in, 99);
    }
    ASSERT_TRUE(closing.found());
    EXPECT_EQ(closing.fileSize, 0u);  // empty name: the closing block
    sb.send(kAck);
    EXPECT_EQ(sb.exitCode(), 0);
    ASSERT_GE(got.size(), size);
    got.resize(size);
    EXPECT_EQ(got, file) << size;
  }
}
