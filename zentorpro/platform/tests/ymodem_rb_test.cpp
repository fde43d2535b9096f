// End to end against an independent receiver: our YMODEM blocks, written through SerialPort,
// into lrzsz's rb behind socat's pseudo-terminal; the file rb writes must match byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "ztest/process.hpp"

using namespace zentor;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// What the port delivered, consumed one control byte at a time.
class Replies {
 public:
  void add(std::vector<uint8_t>&& c) {
    std::lock_guard<std::mutex> lk(mu_);
    bytes_.insert(bytes_.end(), c.begin(), c.end());
    cv_.notify_all();
  }
  // Scans forward from pos_ for the first byte that is in wanted, skipping any other bytes, and
  // consumes it. Returns -1 if none comes within wait. Bytes already passed are never looked at
  // again.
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
    // rb is reached through the COM9 link in the ports folder and writes the files it receives
    // into out.
    ztest::RbBehindSocat rb(dir.path() + "/COM9", out);
    ASSERT_TRUE(rb.ok());

    zplat::SerialPort port;
    Replies replies;
    port.SetChunkCallback([&](std::vector<uint8_t>&& c) { replies.add(std::move(c)); });
    zplat::SerialPortConfig cfg;
    cfg.portNumber = 9;
    // Threshold 0 with event-driven reading hands each reply over as soon as it is read, so a
    // one-byte ACK is not held back.
    cfg.deliveryThreshold = 0;
    cfg.settings.forceRead = false;
    ASSERT_EQ(port.Open(cfg), 1);

    const auto file = pkggen::SeededBytes(size, static_cast<uint32_t>(size));
    int header = -1;
    // rb may miss or reject the first header. Each retry waits for a fresh CRC request before
    // resending, up to five attempts.
    for (int tries = 0; tries < 5 && header != kAck; ++tries) {
      ASSERT_EQ(replies.next({kCrcRequest}), kCrcRequest);
      port.Write(BuildHeaderBlock(0, "img.bin", std::to_string(size)));
      header = replies.next({kAck}, 1500ms);
    }
    ASSERT_EQ(header, kAck);
    // After acknowledging block 0, rb sends another CRC request to begin the data blocks.
    ASSERT_EQ(replies.next({kCrcRequest}), kCrcRequest);
    uint8_t n = 1;
    // Block numbers start at 1 and wrap past 255 as uint8_t. The last block carries only the size
    // minus at bytes that remain.
    for (size_t at = 0; at < size; at += kLongDataSize, ++n) {
      port.Write(BuildDataBlock(n, file.data() + at, std::min(kLongDataSize, size - at)));
      ASSERT_EQ(replies.next({kAck, kNak}), kAck) << "block at " << at;
    }
    int r = kNak;
    // rb may NAK the first EOT, so EOT is resent, up to three times, until it is acknowledged.
    for (int tries = 0; tries < 3 && r == kNak; ++tries) {
      port.Write(std::vector<uint8_t>{kEot});
      r = replies.next({kAck, kNak});
    }
    ASSERT_EQ(r, kAck);
    // rb then asks for the next file. The closing block answers that request and ends the batch,
    // which lets rb exit.
    ASSERT_EQ(replies.next({kCrcRequest}), kCrcRequest);
    port.Write(BuildClosingBlock());
    // Waiting for rb's exit code 0 before reading the file ensures rb has finished writing it.
    EXPECT_EQ(rb.exitCode(5s), 0);
    port.Close();
    std::ifstream f(out + "/img.bin", std::ios::binary);
    const std::vector<uint8_t> got{std::istreambuf_iterator<char>(f), {}};
    EXPECT_EQ(got, file) << size;
    ::unlink((out + "/img.bin").c_str());
    ::rmdir(out.c_str());
  }
}
