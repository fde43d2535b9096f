// The console engine, the test playing the board byte by byte: over a real pseudo-terminal, or
// (tests about the engine's own logic) over a socketpair handed to the engine's port opener.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "enginetest/engine_rig.hpp"
#include "zentor/crc16.hpp"
#include "zentor/engine/qx4630_burn_ctrl.hpp"
#include "zplat/serial_port.hpp"
#include "ztest/fd_peer.hpp"
#include "ztest/ports_dir.hpp"

using namespace std::chrono_literals;
using enginetest::RecordingSink;
using zentor::Qx4630BurnCtrl;
using Bytes = std::vector<uint8_t>;

namespace {

// Polls cond every 2 ms until the limit passes, then checks once more, so a condition that turns
// true right at the deadline still counts.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 3000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return cond();
}

// Each test links COM 7 to the pseudo-terminal in SetUp; make() builds a fresh engine on that
// port, or on a new socketpair once overSocketpair() was called, and take() hands out the host's
// bytes in order through cursor_, which skipAll() moves past everything received so far.
class ConsoleEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ports_.link(7, pty_.slavePath());
    sink_.progress = false;
    sink_.cell = false;
  }
  void TearDown() override {
    if (engine_) engine_->Disconnect();
    engine_.reset();
  }

  Qx4630BurnCtrl& make(int bootMode, bool secure = false, bool autoBurn = false) {
    // The old engine goes first; after 20 ms its late bytes are skipped and its reports cleared,
    // so the new engine's output starts at cursor_.
    engine_.reset();
    std::this_thread::sleep_for(20ms);  // let the last engine's bytes land, then forget them
    skipAll();
    sink_.clear();  // and its reports
    engine_ = std::make_unique<Qx4630BurnCtrl>();
    engine_->SetSink(&sink_);
    if (socket_) {
      // With a socketpair in place the engine never opens COM 7's path: its opener hands the
      // socketpair's port end to OpenDescriptor with the engine's own config.
      engine_->SetPortOpener([this](zplat::SerialPort& port, const zplat::SerialPortConfig& cfg) {
        return port.OpenDescriptor(socket_->takePortEnd(), cfg);
      });
    }
    engine_->Run([&] {
      engine_->burnOptions.bootMode = zentor::BootModeOf(bootMode);
      engine_->burnOptions.secureConnect = secure ? 1 : 0;
      engine_->burnOptions.autoBurn = autoBurn ? 1 : 0;
      engine_->comPort = 7;
      engine_->portSettings.forceRead = 0;
      engine_->BuildCommandList();
    });
    // EXPECT rather than ASSERT: gtest's ASSERT macros return void, which a function returning a
    // reference cannot do.
    EXPECT_TRUE(engine_->OpenPort());
    return *engine_;
  }

  // From now on each engine gets a new socketpair instead of the pseudo-terminal.
  void overSocketpair() {
    socket_ = std::make_unique<ztest::SocketPeer>();
    // The new peer has received nothing yet, so the cursor starts again at 0.
    cursor_ = 0;
  }
  ztest::FdPeer& peer() { return socket_ ? static_cast<ztest::FdPeer&>(*socket_) : pty_; }

  // Next n bytes from the host, in order.
  Bytes take(size_t n, std::chrono::milliseconds limit = 3000ms) {
    // Waits for cursor_ + n bytes in total and returns an empty vector, leaving the cursor put, if
    // they do not come; with cursor_ 13 and n 13 it waits for 26 bytes and returns bytes 13 to 25.
    if (!peer().waitForBytes(cursor_ + n, limit)) return {};
    Bytes all = peer().received();
    Bytes r(all.begin() + cursor_, all.begin() + cursor_ + n);
    cursor_ += n;
    return r;
  }
  void skipAll() { cursor_ = peer().receivedCount(); }
  // The port's reader empties the line once when it starts: speak only after two boot frames.
  void startSettled() {
    // 26 bytes are two 13-byte boot frames; everything received up to then is skipped.
    ASSERT_TRUE(peer().waitForBytes(cursor_ + 26, 2000ms));
    skipAll();
  }
  uint32_t rxLength() { return engine_->Run([&] { return engine_->ReceiveLength(); }); }

  ztest::PortsDir ports_;
  ztest::PtyPeer pty_;
  std::unique_ptr<ztest::SocketPeer> socket_;
  RecordingSink sink_;
  std::unique_ptr<Qx4630BurnCtrl> engine_;
  size_t cursor_ = 0;
};

// Each boot frame is 13 bytes; the first test pins both.
const Bytes kRom = Qx4630BurnCtrl::BootFrame(zentor::BootMode::kRomBoot);
const Bytes kFlash = Qx4630BurnCtrl::BootFrame(zentor::BootMode::kFlashBoot);

}  // namespace

TEST_F(ConsoleEngineTest, BootFramesPerModeThenEtxOnceConnected) {
  EXPECT_EQ(kRom, (Bytes{0xEF, 0xBE, 0xAD, 0xDE, 0x01, 0x00, 0x42, 0x20, 0x03, 0, 0, 0, 0x02}));
  EXPECT_EQ(kFlash, (Bytes{0xEF, 0xBE, 0xAD, 0xDE, 0x01, 0x00, 0x63, 0x30, 0x04, 0, 0, 0, 0x03}));
  // Mode 0 is ROM boot, answered by "korbinite # "; mode 1 is flash boot, answered by "korbinite $
  // ". In both the requested interval of 2 becomes 10, and once connected (state 7) a tick sends
  // the single byte 0x03.
  for (int mode : {0, 1}) {
    auto& e = make(mode);
    e.burnOptions.connectInterval = 2;  // the engine picks its own interval
    e.StartConnecting();
    EXPECT_TRUE(sink_.sawReport(4, -1));
    EXPECT_EQ(e.Run([&] { return e.burnOptions.connectInterval; }), 10u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(take(13), mode ? kFlash : kRom);
    startSettled();
    pty_.write(std::string(mode ? "korbinite $ " : "korbinite # "));
    ASSERT_TRUE(waitFor([&] { return e.BurnState() == 7; }));
    EXPECT_EQ(e.Run([&] { return e.Port().DeliveryThreshold(); }), 0);
    // Boot frames may still be in flight; skipping after 30 ms keeps them from being taken as the
    // tick's byte.
    std::this_thread::sleep_for(30ms);
    skipAll();
    e.SendConnectTick();
    EXPECT_EQ(take(1), Bytes{0x03});
    EXPECT_NE(e.LogText().find("connect success"), std::string::npos);
    e.Disconnect();
    skipAll();
  }
}

TEST_F(ConsoleEngineTest, SecureConnectDeliversAtOnceEvery12msAndKeepsTheNewest409600Bytes) {
  auto& e = make(0, true);
  e.StartConnecting();
  EXPECT_TRUE(sink_.sawReport(5, -1));
  EXPECT_EQ(e.Run([&] { return e.burnOptions.connectInterval; }), 12u);
  EXPECT_EQ(e.Run([&] { return e.Port().DeliveryThreshold(); }), 0);
  startSettled();
  // The board floods: only the newest bytes stay, the prompt does not connect in this state.
  Bytes flood(409600 + 5000);
  for (size_t i = 0; i < flood.size(); ++i) flood[i] = static_cast<uint8_t>('a' + i % 26);
  pty_.write(flood);
  pty_.write(std::string("korbinite # "));
  ASSERT_TRUE(waitFor([&] { return rxLength() == 409600u && e.Run([&] {
    return std::memcmp(e.ReceiveBuffer().data() + 409600 - 12, "korbinite # ", 12) == 0; }); }, 5000ms));
  // The engine stays in state 5: in secure connecting, a prompt does not connect.
  EXPECT_EQ(e.BurnState(), 5);
  EXPECT_EQ(e.Run([&] { return int(e.ReceiveBuffer()[0]); }), 'a' + (5000 + 12) % 26);
}

TEST_F(ConsoleEngineTest, PromptAloneSplitOrChattyConnectsOtherModesPromptDoesNot) {
  struct Case { const char* what; std::vector<std::string> writes; bool connects; };
  const std::string chatty(700, 'x');
  // The lone prompt has no trailing space and still connects; the split prompt arrives in two
  // writes 40 ms apart; the flash prompt must not connect a ROM-boot engine.
  const Case cases[] = {
      {"lone prompt (idle flush)", {"korbinite #"}, true},
      {"split prompt", {chatty + "\r\nkorbi", "nite # "}, true},
      {"flash prompt in ROM boot", {chatty + "\r\nkorbinite $ "}, false},
  };
  for (const Case& c : cases) {
    overSocketpair();
    auto& e = make(0);
    e.StartConnecting();
    startSettled();
    for (const std::string& w : c.writes) {
      peer().write(w);
      std::this_thread::sleep_for(40ms);
    }
    // (The connect time-out also ends in state 7, so look at the connection itself.)
    EXPECT_EQ(waitFor([&] { return e.boardConnected.load() == 1; }, 400ms), c.connects) << c.what;
    if (!c.connects) {
      EXPECT_LE(rxLength(), 12u) << c.what;  // only a prompt-sized tail is kept
    }
    e.Disconnect();
  }
}

TEST_F(ConsoleEngineTest, IdleEngineDropsChunksAndCommandListIsStable) {
  overSocketpair();
  auto& e = make(0);
  // The engine was never started connecting, so incoming bytes are dropped: length and state stay
  // 0.
  peer().write(std::string("korbinite # garbage"));
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(rxLength(), 0u);
  EXPECT_EQ(e.BurnState(), 0);
  // Called twice, the list still holds exactly two commands: each call rebuilds it rather than
  // appending.
  e.BuildCommandList();
  e.BuildCommandList();
  EXPECT_EQ(e.Run([&] { return e.commandList; }),
            (std::vector<std::string>{"burn 2000000 0 7f000\n", "re\n"}));
  EXPECT_EQ(e.Run([&] { return e.commandTypes; }), (std::vector<int32_t>{0, 2}));
}

TEST_F(ConsoleEngineTest, ConnectTimeOutGivesResultOne) {
  auto& e = make(0);
  e.StartConnecting();
  ASSERT_TRUE(waitFor([&] { return e.ResultWasSet(); }, 5000ms));  // 60 s scaled
  EXPECT_EQ(zentor::ToInt(e.BurnResult()), 1);
  EXPECT_NE(sink_.out().find("Wait connect success flag (korbinite) overtime.\n"), std::string::npos);
}

TEST_F(ConsoleEngineTest, FullFlowBurnLineYmodemByteExactResultThenResetAndReconnect) {
  const ztest::TempDir dir("zentor-console");
  const std::string file = dir.file("fw.bin");
  // 2148 bytes fill three 1024-byte blocks, leaving 3072 - 2148 = 924 zero bytes of padding in the
  // last one.
  Bytes image(2048 + 100);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + 3);
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<char*>(image.data()), image.size());

  auto& e = make(0, false, true);
  e.SetFileAt(0, file);
  e.burnOptions.closeOwnerWhenDone = 1;
  e.StartConnecting();
  EXPECT_EQ(take(13), kRom);
  startSettled();
  pty_.write(std::string("banner\r\nkorbinite # "));
  ASSERT_TRUE(waitFor([&] { return e.BurnState() == 9; }));
  EXPECT_TRUE(sink_.sawReport(3, -2));
  // Skip boot frames still in flight, find the burn line.
  Bytes all;
  ASSERT_TRUE(waitFor([&] {
    all = pty_.received();
    std::string s(all.begin(), all.end());
    return s.find("burn 2000000 0 7f000\n") != std::string::npos;
  }));
  {
    std::string s(all.begin(), all.end());
    // 21 is the length of "burn 2000000 0 7f000\n", so the cursor lands just past the burn line
    // and everything before it is skipped.
    cursor_ = s.find("burn 2000000 0 7f000\n") + 21;
  }
  pty_.write(std::string("C"));
  // 133 bytes: 0x01, block 0, its complement 0xFF, 128 data bytes and a big-endian CRC-16 of the
  // data.
  Bytes header = take(133);
  ASSERT_EQ(header.size(), 133u);
  EXPECT_EQ((Bytes{header[0], header[1], header[2]}), (Bytes{0x01, 0x00, 0xFF}));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&header[3])), "fw.bin");
  // "fw.bin" plus its terminating zero is 7 bytes, so the length field starts at data offset 7.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&header[3 + 7])), "2148");
  const uint16_t hcrc = zentor::Crc16(header.data() + 3, 128);
  EXPECT_EQ(header[131], hcrc >> 8);
  EXPECT_EQ(header[132], hcrc & 0xFF);
  // ACK then 'C' accepts the header and asks for the first data block.
  pty_.write(Bytes{0x06, 'C'});
  Bytes got;
  for (uint8_t n = 1; n <= 3; ++n) {
    // 1029 bytes: 0x02, block number n and 0xFF - n, 1024 data bytes and the CRC-16; each block is
    // ACKed before the next.
    Bytes blk = take(1029);
    ASSERT_EQ(blk.size(), 1029u) << int(n);
    EXPECT_EQ((Bytes{blk[0], blk[1], blk[2]}), (Bytes{0x02, n, uint8_t(0xFF - n)}));
    const uint16_t crc = zentor::Crc16(blk.data() + 3, 1024);
    EXPECT_EQ((Bytes{blk[1027], blk[1028]}), (Bytes{uint8_t(crc >> 8), uint8_t(crc & 0xFF)}));
    got.insert(got.end(), blk.begin() + 3, blk.begin() + 1027);
    pty_.write(Bytes{0x06});
  }
  EXPECT_EQ(Bytes(got.begin(), got.begin() + image.size()), image);
  EXPECT_EQ(Bytes(got.begin() + image.size(), got.end()), Bytes(got.size() - image.size(), 0));
  // After the third block comes EOT (0x04); ACK and 'C' then draw the all-zero closing header for
  // block 0.
  EXPECT_EQ(take(1), Bytes{0x04});
  pty_.write(Bytes{0x06, 'C'});
  Bytes closing = take(133);
  ASSERT_EQ(closing.size(), 133u);
  EXPECT_EQ((Bytes{closing[0], closing[1], closing[2]}), (Bytes{0x01, 0x00, 0xFF}));
  EXPECT_EQ(Bytes(closing.begin() + 3, closing.end()), Bytes(130, 0));
  pty_.write(Bytes{0x06});
  // The closing ACK lets the engine send the second command, "re\n".
  EXPECT_EQ(take(3), (Bytes{'r', 'e', '\n'}));
  ASSERT_TRUE(waitFor([&] { return e.ResultWasSet() && zentor::ToInt(e.BurnResult()) == 0; }));
  // The close request follows the "re" line, which has just been read: wait for it.
  ASSERT_TRUE(waitFor([&] { return sink_.closeCount() > 0; }));
  EXPECT_EQ(sink_.closeCount(), 1u);
  // The pass is reported before the close request and the reconnect.
  EXPECT_TRUE(sink_.sawReport(3, 0));
  // After 2 s (scaled) the engine connects again: boot frames follow the reset line.
  EXPECT_EQ(take(13, 2000ms), kRom);
  EXPECT_TRUE(sink_.waitFor([](const auto& cs) {
    // find_if yields end() when no pass was reported, and any_of over that empty range is false,
    // so the reconnect report (4, -1) counts only after the pass.
    const auto pass = std::find_if(cs.begin(), cs.end(), [](const auto& c) { return c.what == "state" && c.a == 3 && c.b == 0; });
    return std::any_of(pass, cs.end(), [](const auto& c) { return c.what == "state" && c.a == 4 && c.b == -1; });
  }));
}
