#include "zplat/serial_port.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <random>

#include "zplat/termios_config.hpp"
#include "ztest/fd_peer.hpp"
#include "ztest/ports_dir.hpp"

using namespace zplat;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Records what a port hands over: chunks with their arrival times, errors, warnings.
class Sink {
 public:
  explicit Sink(SerialPort& port) {
    port.SetChunkCallback([this](std::vector<uint8_t>&& c) {
      std::lock_guard<std::mutex> lk(mu_);
      total_ += c.size();
      chunks_.push_back({Clock::now(), std::move(c)});
      cv_.notify_all();
    });
    port.SetErrorCallback([this](const std::string& step, int err, int portNumber) {
      std::lock_guard<std::mutex> lk(mu_);
      errors_.push_back(FormatPortError(step, err, portNumber));
      steps_.push_back(step);
      cv_.notify_all();
    });
    port.SetWarningCallback([this](const std::string& w) {
      std::lock_guard<std::mutex> lk(mu_);
      warnings_.push_back(w);
    });
  }
  bool waitBytes(size_t n, std::chrono::milliseconds t = 3s) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, t, [&] { return total_ >= n; });
  }
  bool waitErrors(size_t n, std::chrono::milliseconds t = 3s) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, t, [&] { return errors_.size() >= n; });
  }
  std::vector<size_t> sizes() {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<size_t> s;
    for (const auto& c : chunks_) s.push_back(c.bytes.size());
    return s;
  }
  std::vector<uint8_t> bytes() {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<uint8_t> all;
    for (const auto& c : chunks_) all.insert(all.end(), c.bytes.begin(), c.bytes.end());
    return all;
  }
  Clock::time_point firstAt() {
    std::lock_guard<std::mutex> lk(mu_);
    return chunks_.empty() ? Clock::time_point{} : chunks_.front().at;
  }
  std::vector<std::string> steps() {
    std::lock_guard<std::mutex> lk(mu_);
    return steps_;
  }
  std::vector<std::string> errors() {
    std::lock_guard<std::mutex> lk(mu_);
    return errors_;
  }
  std::vector<std::string> warnings() {
    std::lock_guard<std::mutex> lk(mu_);
    return warnings_;
  }

 private:
  struct Chunk {
    Clock::time_point at;
    std::vector<uint8_t> bytes;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Chunk> chunks_;
  size_t total_ = 0;
  std::vector<std::string> errors_, steps_, warnings_;
};

SerialPortConfig Cfg(int com, int threshold = 30, bool polling = true, int interval = 10) {
  SerialPortConfig c;
  c.portNumber = com;
  c.deliveryThreshold = threshold;
  c.settings.forceRead = polling;
  c.settings.forceReadTime = interval;
  return c;
}

std::vector<uint8_t> Seq(size_t n, uint8_t start = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(start + i);
  return v;
}

class SerialPortTest : public ::testing::Test {
 protected:
  ztest::PortsDir dir;
  ztest::PtyPeer peer;
  void SetUp() override { dir.link(5, peer.slavePath()); }
};

}  // namespace

TEST(SerialPortText, ErrorTextIsExact) {
  EXPECT_EQ(FormatPortError("SetCommState()", 22, 7), "WARNING:  SetCommState() Failed with the following error: \n22\nPort: 7\n");
}

TEST_F(SerialPortTest, OpensTheLinkedDeviceAndConfiguresIt) {
  struct Case { uint32_t baud; int stop; int flow; uint32_t speed; tcflag_t cstopb; tcflag_t crtscts; size_t warnings; } cases[] = {
      {921600, 0, 0, 921600, 0, 0, 0},
      {250000, 2, 1, 250000, CSTOPB, CRTSCTS, 0},  // BOTHER rate
      {115200, 1, 3, 115200, CSTOPB, CRTSCTS, 2},
  };
  for (const auto& c : cases) {
    SerialPort port;
    Sink sink(port);
    SerialPortConfig cfg = Cfg(5);
    cfg.settings.baud = c.baud;
    cfg.settings.stopBits = c.stop;
    cfg.settings.flowControl = c.flow;
    ASSERT_EQ(port.Open(cfg), 1);
    EXPECT_TRUE(port.Running());
    EXPECT_EQ(port.DevicePath(), dir.path() + "/COM5");
    EXPECT_EQ(peer.slaveSpeed(), c.speed);
    const termios t = peer.slaveTermios();
    EXPECT_EQ(t.c_cflag & CSTOPB, c.cstopb);
    EXPECT_EQ(t.c_cflag & CRTSCTS, c.crtscts);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(sink.warnings().size(), c.warnings);
    // Pseudo-terminals have no modem lines: the DTR/RTS drop fails quietly.
    EXPECT_TRUE(sink.errors().empty());
    EXPECT_EQ(port.OutputPending(), 0u);
    port.Close();
    EXPECT_FALSE(port.IsOpen());
  }
}

TEST_F(SerialPortTest, ReconfigureBehindUnreadOutputChangesTheLineWithoutBlocking) {
  // A pseudo-terminal whose master is not read: the drain before the new settings must not
  // wait for it (TIOCOUTQ is 0 there), and the queued bytes are kept.
  SerialPort port;
  Sink sink(port);
  ASSERT_EQ(port.Open(Cfg(5)), 1);
  peer.pauseReading(true);
  const auto queued = Seq(4096, 7);
  ASSERT_TRUE(port.Write(queued));
  SerialPortConfig next = Cfg(5);
  next.settings.baud = 921600;
  next.settings.stopBits = 2;
  ASSERT_TRUE(port.Reconfigure(next.settings));
  EXPECT_EQ(peer.slaveSpeed(), 921600u);
  EXPECT_EQ(peer.slaveTermios().c_cflag & CSTOPB, static_cast<tcflag_t>(CSTOPB));
  peer.pauseReading(false);
  ASSERT_TRUE(peer.waitForBytes(queued.size(), 3s));
  EXPECT_EQ(peer.received(), queued);
  EXPECT_TRUE(sink.warnings().empty());
  EXPECT_TRUE(sink.errors().empty());
  port.Close();
  EXPECT_FALSE(port.Reconfigure(next.settings));
}

TEST_F(SerialPortTest, WritesStayWholeAndInOrderWhileTheLineIsReconfigured) {
  // Writers read the line speed for their deadline while the worker switches it.
  SerialPort port;
  Sink sink(port);
  ASSERT_EQ(port.Open(Cfg(5)), 1);
  std::vector<uint8_t> expect;
  for (int i = 0; i < 200; ++i) {
    const auto b = Seq(64, static_cast<uint8_t>(i));
    expect.insert(expect.end(), b.begin(), b.end());
  }
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) port.Write(Seq(64, static_cast<uint8_t>(i)));
  });
  for (int i = 0; i < 50; ++i) {
    SerialPortConfig next = Cfg(5);
    next.settings.baud = i % 2 ? 921600 : 115200;
    EXPECT_TRUE(port.Reconfigure(next.settings));
  }
  writer.join();
  ASSERT_TRUE(peer.waitForBytes(expect.size(), 5s));
  EXPECT_EQ(peer.received(), expect);
  EXPECT_EQ(peer.slaveSpeed(), 921600u);  // the last setting
  EXPECT_TRUE(sink.errors().empty());
}

TEST_F(SerialPortTest, ConfigurationFailureIsReportedAndThePortStillRuns) {
  SerialPort port;
  Sink sink(port);
  SerialPortConfig cfg = Cfg(5, 0);
  cfg.settings.parity = 'X';
  ASSERT_EQ(port.Open(cfg), 1);
  EXPECT_EQ(sink.steps(), std::vector<std::string>{"BuildCommDCB()"});
  EXPECT_EQ(sink.errors()[0], "WARNING:  BuildCommDCB() Failed with the following error: \n22\nPort: 5\n");
  EXPECT_TRUE(port.Write(Seq(3)));
  EXPECT_TRUE(peer.waitForBytes(3, 2s));
}

TEST_F(SerialPortTest, SpeedZeroIsRefusedAndTheLineKeepsItsSpeed) {
  // Speed 0 would hang the line up: refused at open and when the line is changed later.
  SerialPort port;
  Sink sink(port);
  SerialPortConfig cfg = Cfg(5, 0);
  cfg.settings.baud = 0;
  ASSERT_EQ(port.Open(cfg), 1);
  cfg.settings.baud = 57600;
  ASSERT_TRUE(port.Reconfigure(cfg.settings));
  EXPECT_EQ(peer.slaveSpeed(), 57600u);
  cfg.settings.baud = 0;
  ASSERT_TRUE(port.Reconfigure(cfg.settings));
  EXPECT_EQ(peer.slaveSpeed(), 57600u);
  EXPECT_EQ(sink.steps(), (std::vector<std::string>{"BuildCommDCB()", "BuildCommDCB()"}));
  EXPECT_EQ(sink.warnings(), (std::vector<std::string>{"line speed 0 cannot be set", "line speed 0 cannot be set"}));
}

TEST_F(SerialPortTest, OpenRefusals) {
  SerialPort port;
  EXPECT_EQ(port.Open(Cfg(0)), 0);   // COM0
  EXPECT_EQ(port.Open(Cfg(6)), 0);   // no link
  dir.link(7, dir.path() + "/gone");  // dangling
  EXPECT_EQ(port.Open(Cfg(7)), 0);
  SerialPortConfig noBuffer = Cfg(5);
  noBuffer.writeBufferSize = 0;
  EXPECT_EQ(port.Open(noBuffer), 0);
  EXPECT_FALSE(port.IsOpen());
  EXPECT_FALSE(port.Write(Seq(4)));  // a port that does not run drops writes

  // Exclusive: a second opener, and another program holding the lock.
  ASSERT_EQ(port.Open(Cfg(5)), 1);
  SerialPort second;
  EXPECT_EQ(second.Open(Cfg(5)), 0);
  port.Close();
  EXPECT_EQ(second.Open(Cfg(5)), 1);
  second.Close();

  const int other = ::open(peer.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(port.Open(Cfg(5)), 0);
  ::close(other);
  EXPECT_EQ(port.Open(Cfg(5)), 1);
}

TEST_F(SerialPortTest, ThresholdHoldsSmallReadsUntilMoreArrive) {
  // Threshold 30: 25 bytes are held, 10 more within the idle wait make one chunk of 35.
  SerialPort port;
  Sink sink(port);
  ASSERT_EQ(port.Open(Cfg(5, 30, true, 50)), 1);  // idle wait 100 ms
  ASSERT_TRUE(peer.write(Seq(25)));
  std::this_thread::sleep_for(15ms);
  ASSERT_TRUE(peer.write(Seq(10, 25)));
  ASSERT_TRUE(sink.waitBytes(35));
  EXPECT_EQ(sink.sizes(), std::vector<size_t>{35});
  EXPECT_EQ(sink.bytes(), Seq(35));
}

TEST_F(SerialPortTest, IdleFlushDeliversHeldBytesAfterTheLineGoesQuiet) {
  struct Case { bool polling; int interval; int threshold; size_t n; } cases[] = {
      {true, 50, 30, 25},   // polling: held at least one interval, then one chunk of 25
      {false, 50, 20, 12},  // event mode: a 12-byte reply below threshold 20
  };
  for (const auto& c : cases) {
    SerialPort port;
    Sink sink(port);
    ASSERT_EQ(port.Open(Cfg(5, c.threshold, c.polling, c.interval)), 1);
    const auto sent = Clock::now();
    ASSERT_TRUE(peer.write(Seq(c.n)));
    ASSERT_TRUE(sink.waitBytes(c.n));
    EXPECT_EQ(sink.sizes(), std::vector<size_t>{c.n});
    EXPECT_GE(sink.firstAt() - sent, std::chrono::milliseconds(c.interval));
  }
}

TEST_F(SerialPortTest, ThresholdZeroDeliversEveryRead) {
  for (bool polling : {true, false}) {
    SerialPort port;
    Sink sink(port);
    ASSERT_EQ(port.Open(Cfg(5, 0, polling, 10)), 1);
    for (size_t i = 1; i <= 10; ++i) {
      ASSERT_TRUE(peer.write(std::vector<uint8_t>{static_cast<uint8_t>(i)}));
      ASSERT_TRUE(sink.waitBytes(i));
    }
    EXPECT_EQ(sink.sizes(), std::vector<size_t>(10, 1));
  }
}

TEST_F(SerialPortTest, ThresholdChangesTakeEffectAndAreClamped) {
  SerialPort port;
  Sink sink(port);
  // An idle flush only after two minutes: bytes that come within the wait's bound were
  // delivered by the new threshold of 0.
  ASSERT_EQ(port.Open(Cfg(5, 30, false, 60000)), 1);
  port.SetDeliveryThreshold(20000);
  EXPECT_EQ(port.DeliveryThreshold(), 10239);
  port.SetDeliveryThreshold(-5);
  EXPECT_EQ(port.DeliveryThreshold(), 0);
  ASSERT_TRUE(peer.write(Seq(3)));
  ASSERT_TRUE(sink.waitBytes(3, 30s));
}

TEST(SerialPortSocket, TwelveThousandQueuedBytesComeIn10240ThenTheRest) {
  ztest::SocketPeer peer(256 * 1024);
  SerialPort port;
  Sink sink(port);
  ASSERT_EQ(port.OpenDescriptor(peer.takePortEnd(), Cfg(0, 30, true, 300)), 1);
  ASSERT_TRUE(peer.write(Seq(12000)));  // all queued before the first poll pass
  ASSERT_TRUE(sink.waitBytes(12000));
  EXPECT_EQ(sink.sizes(), (std::vector<size_t>{10240, 1760}));
  EXPECT_EQ(sink.bytes(), Seq(12000));
}

TEST_F(SerialPortTest, ManyChunksKeepTheirOrderAndEveryByteValuePassesBothWays) {
  SerialPort port;
  Sink sink(port);
  ASSERT_EQ(port.Open(Cfg(5, 30, false, 10)), 1);
  // Board to host: 256 byte values, then 60 KiB in random pieces.
  std::mt19937 rng(3);
  std::vector<uint8_t> stream = Seq(256);
  for (int i = 0; i < 60 * 1024; ++i) stream.push_back(static_cast<uint8_t>(rng()));
  for (size_t at = 0; at < stream.size();) {
    const size_t n = std::min(stream.size() - at, static_cast<size_t>(1 + rng() % 700));
    ASSERT_TRUE(peer.write(std::vector<uint8_t>(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + n))));
    at += n;
  }
  ASSERT_TRUE(sink.waitBytes(stream.size(), 5s));
  EXPECT_EQ(sink.bytes(), stream);
  EXPECT_GT(sink.sizes().size(), 1u);

  // Host to board: raw line, no translation of 0x03, 0x0A, 0x0D, 0x11, 0x13.
  ASSERT_TRUE(port.Write(Seq(256)));
  ASSERT_TRUE(peer.waitForBytes(256, 2s));
  EXPECT_EQ(peer.received(), Seq(256));
}

TEST_F(SerialPortTest, BackToBackBlocksArriveCompleteAndInOrderPastAFullBuffer) {
  SerialPort port;
  Sink sink(port);
  ASSERT_EQ(port.Open(Cfg(5)), 1);
  std::vector<std::vector<uint8_t>> blocks;
  std::vector<uint8_t> expect;
  for (int i = 0; i < 100; ++i) {
    blocks.push_back(Seq(1029, static_cast<uint8_t>(i * 13)));
    expect.insert(expect.end(), blocks.back().begin(), blocks.back().end());
  }
  // The peer stops reading, so the writes meet a full pseudo-terminal (EAGAIN) and must wait.
  peer.pauseReading(true);
  std::thread resume([&] {
    std::this_thread::sleep_for(300ms);
    peer.setReadPacing(512, std::chrono::microseconds(200));
    peer.pauseReading(false);
  });
  for (const auto& b : blocks) ASSERT_TRUE(port.Write(b));
  resume.join();
  ASSERT_TRUE(peer.waitForBytes(expect.size(), 10s));
  EXPECT_EQ(peer.received(), expect);
  EXPECT_TRUE(sink.errors().empty());
}

TEST(SerialPortSocket, WritesFromSeveralThreadsStayWhole) {
  ztest::SocketPeer peer(4096);
  SerialPort port;
  ASSERT_EQ(port.OpenDescriptor(peer.takePortEnd(), Cfg(0)), 1);
  peer.setReadPacing(300, std::chrono::microseconds(100));
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 25; ++i) port.Write(std::vector<uint8_t>(1029, static_cast<uint8_t>(w * 64 + i)));
    });
  for (auto& t : writers) t.join();
  ASSERT_TRUE(peer.waitForBytes(4 * 25 * 1029, 10s));
  const auto got = peer.received();
  for (size_t b = 0; b < got.size(); b += 1029)
    for (size_t k = 1; k < 1029; ++k) ASSERT_EQ(got[b + k], got[b]) << "block " << b / 1029 << " torn";
}

TEST_F(SerialPortTest, ReopenStartsEmptyEvenWithBytesHeld) {
  SerialPort port;
  Sink sink(port);
  ASSERT_EQ(port.Open(Cfg(5, 30, true, 200)), 1);  // idle wait 400 ms
  ASSERT_TRUE(peer.write(Seq(25, 100)));
  std::this_thread::sleep_for(250ms);  // read and held, not yet flushed
  port.Close();
  ASSERT_EQ(port.Open(Cfg(5, 30, true, 10)), 1);
  ASSERT_TRUE(peer.write(Seq(40)));
  ASSERT_TRUE(sink.waitBytes(40));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sink.bytes(), Seq(40));
}

TEST_F(SerialPortTest, CloseWakesTheReaderAtOnce) {
  // A polling reader waits a whole interval between looks; left to that wait, Close would take a
  // minute. Only the eventfd can end it sooner, so a Close that returns within half of it was
  // woken. (The event-driven reader waits in the same poll on the same eventfd.)
  {
    SerialPort port;
    ASSERT_EQ(port.Open(Cfg(5, 30, true, 60000)), 1);
    std::this_thread::sleep_for(20ms);  // the reader has usually begun its wait by now
    auto closed = std::async(std::launch::async, [&port] { port.Close(); });
    EXPECT_EQ(closed.wait_for(30s), std::future_status::ready);
    closed.get();
    EXPECT_FALSE(port.Running());
  }
  SerialPort port;
  ASSERT_EQ(port.Open(Cfg(5, 30, false, 2000)), 1);
  port.Close();
  EXPECT_FALSE(port.Running());
}

TEST_F(SerialPortTest, BoardGoneGivesOneErrorAndStopsTheReader) {
  for (bool polling : {true, false}) {
    ztest::PtyPeer board;
    dir.link(8, board.slavePath());
    SerialPort port;
    Sink sink(port);
    ASSERT_EQ(port.Open(Cfg(8, 30, polling, 10)), 1);
    board.close();  // the master goes away, as a board on a USB adapter that is pulled
    // Writes go on meanwhile (an engine's connect ticks): they fail, but the loss is one
    // report, the reader's.
    while (port.Running()) port.Write(Seq(5));
    ASSERT_TRUE(sink.waitErrors(1));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sink.steps(), std::vector<std::string>{"ReadFile()"});
    EXPECT_FALSE(port.Running());
    EXPECT_FALSE(port.Write(Seq(5)));
    port.Close();
  }
}

// A full receiver closes the gate: nothing is read (the bytes wait in the kernel), until
// ResumeReading; a hang-up still ends the port while the gate is closed.
TEST_F(SerialPortTest, ClosedGateReadsNothingUntilResumedAndStillSeesTheBoardGo) {
  for (bool polling : {true, false}) {
    ztest::PtyPeer board;
    dir.link(8, board.slavePath());
    SerialPort port;
    Sink sink(port);
    std::atomic<bool> room{false};
    std::atomic<int> gone{-1};
    port.SetReadGate([&] { return room.load(); });
    port.SetGoneCallback([&](int err) { gone = err; });
    ASSERT_EQ(port.Open(Cfg(8, 0, polling, 10)), 1);
    ASSERT_TRUE(board.write(Seq(100)));
    EXPECT_FALSE(sink.waitBytes(1, 150ms)) << (polling ? "polling" : "event");
    room = true;
    port.ResumeReading();
    ASSERT_TRUE(sink.waitBytes(100, 1s));
    EXPECT_EQ(sink.bytes(), Seq(100));
    room = false;
    std::this_thread::sleep_for(30ms);  // the reader is back at the closed gate
    board.close();
    ASSERT_TRUE(sink.waitErrors(1));
    EXPECT_EQ(sink.steps(), std::vector<std::string>{"ReadFile()"});
    for (int i = 0; i < 100 && gone.load() == -1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_NE(gone.load(), -1);
    EXPECT_FALSE(port.Running());
    port.Close();
  }
}

TEST_F(SerialPortTest, PollIntervalZeroStillWorks) {
  SerialPort port;
  Sink sink(port);
  ASSERT_EQ(port.Open(Cfg(5, 0, true, 0)), 1);
  ASSERT_TRUE(peer.write(Seq(7)));
  ASSERT_TRUE(sink.waitBytes(7));
}

TEST(SerialPortSocket, BytesThatCannotLeaveInTimeAreDroppedWithAnError) {
  ztest::SocketPeer peer(4096);
  peer.pauseReading(true);  // a board that stopped reading
  SerialPort port;
  Sink sink(port);
  SerialPortConfig cfg = Cfg(3);
  cfg.settings.baud = 4000000;  // 32 KiB take 0.08 s of line time: the deadline is about 1.2 s
  ASSERT_EQ(port.OpenDescriptor(peer.takePortEnd(), cfg), 1);
  const auto t0 = Clock::now();
  EXPECT_FALSE(port.Write(std::vector<uint8_t>(32 * 1024, 0x11)));
  EXPECT_GE(Clock::now() - t0, 900ms);
  EXPECT_EQ(sink.errors(), std::vector<std::string>{FormatPortError("WriteFile()", ETIMEDOUT, 3)});
  EXPECT_TRUE(port.Running());  // the port stays usable
}
