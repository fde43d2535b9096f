/*
 * Tests the scanners that pick a 12-byte ack frame, a 1K or 128-byte data block, or a header block
 * out of a byte buffer; the input is made with the frame and block builders. A scan gives result 0
 * when the frame ends the buffer, 2 when bytes follow it and 1 when none is complete yet. It gives
 * 3 for an empty buffer and -1 for a null pointer with a length, and a found frame comes with its
 * start, the bytes remaining after it and a copy of it. The last test feeds streams in random cuts
 * to show each frame is found once, at its offset.
 */
#include "zentor/scanners.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "test_hex.hpp"
#include "zentor/frames.hpp"
#include "zentor/ymodem_blocks.hpp"

using namespace zentor;

namespace {
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<uint8_t> HeaderWithData(const std::vector<uint8_t>& data128) {
  // A header block whose 128 data bytes are given exactly.
  std::vector<uint8_t> b = BuildShortBlock(0, data128.data(), data128.size());
  return b;
}
}  // namespace

TEST(FindAckFrame, ResultTable) {
  const auto ok = BuildAckFrame(0, 66);
  const auto ok2 = BuildAckFrame(0xA5, 7);
  std::vector<uint8_t> badCrc = ok;
  // Flipping a bit in the frame's last byte makes it fail the CRC check, so the scan passes over
  // it and finds the good frame at 12.
  badCrc[11] ^= 1;
  auto longLen = ok;  // a stray magic whose length field says 0x7FF
  longLen[4] = 0xFF;
  longLen[5] = 0x07;
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    int result;
    size_t start;
    size_t remaining;
  } cases[] = {
      {"exact frame", ok, 0, 0, 0},
      {"frame then bytes", Cat({ok, Bytes("xyz")}), 2, 0, 3},
      {"two frames back to back", Cat({ok, ok2}), 2, 0, 12},
      {"console text first", Cat({Bytes("korbinite # \r\n"), ok}), 0, 14, 0},
      {"last bytes missing", Cat({Bytes("abc"), std::vector<uint8_t>(ok.begin(), ok.begin() + 9)}), 1, 0, 0},
      {"11 bytes", std::vector<uint8_t>(ok.begin(), ok.begin() + 11), 1, 0, 0},
      {"bad CRC skipped", Cat({badCrc, ok}), 0, 12, 0},
      {"length 0x7FF skipped", Cat({longLen, ok}), 0, 12, 0},
      {"junk only", Bytes("no frame in this text at all"), 1, 0, 0},
      {"E2 reply is a frame too", BuildAckFrame(0, 0, 0xE2), 0, 0, 0},
  };
  for (const auto& c : cases) {
    const ScanResult r = FindAckFrame(c.data.data(), c.data.size());
    EXPECT_EQ(r.result, c.result) << c.what;
    if (r.found()) {
      EXPECT_EQ(r.start, c.start) << c.what;
      EXPECT_EQ(r.remaining, c.remaining) << c.what;
      // Start, remaining and the 12-byte frame always add up to the buffer: "frame then bytes" is
      // 15 bytes, and 15 - 3 - 12 = 0.
      EXPECT_EQ(r.start, c.data.size() - r.remaining - kAckFrameSize) << c.what;
      EXPECT_EQ(r.frame, std::vector<uint8_t>(c.data.begin() + r.start, c.data.begin() + r.start + 12)) << c.what;
    }
  }
  // A null pointer with a nonzero length gives -1, while an empty buffer gives 3, even through a
  // valid pointer with length 0.
  EXPECT_EQ(FindAckFrame(nullptr, 12).result, -1);
  EXPECT_EQ(FindAckFrame(std::vector<uint8_t>{}).result, 3);
  const uint8_t one = 0;
  EXPECT_EQ(FindAckFrame(&one, 0).result, 3);
}

// The first of two frames is reported with result 2. Erasing its 12 bytes, as the loop in the last
// test does, leaves the second to be found with result 0.
TEST(FindAckFrame, BackToBackFramesComeOutOneByOne) {
  std::vector<uint8_t> buf = Cat({BuildAckFrame(0, 1), BuildAckFrame(0, 2)});
  ScanResult r = FindAckFrame(buf);
  ASSERT_EQ(r.result, 2);
  EXPECT_EQ(ParseAckFrame(r.frame.data()).returnCode, 1);
  buf.erase(buf.begin() + static_cast<long>(r.start), buf.begin() + static_cast<long>(r.start + 12));
  r = FindAckFrame(buf);
  ASSERT_EQ(r.result, 0);
  EXPECT_EQ(ParseAckFrame(r.frame.data()).returnCode, 2);
}

// A 1K block takes 1029 bytes and a 128-byte block takes 133, which is where the good copy after a
// damaged one is found. A damaged block on its own gives 1. Each scanner needs its own lead byte,
// so a 1K block is no short block and eight short blocks make no 1K block.
TEST(BlockScanners, ResultTable) {
  std::vector<uint8_t> data(1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  const auto big = BuildDataBlock(1, data.data(), 1024);
  auto bigBad = big;
  bigBad[500] ^= 0x40;
  auto bigNum = big;
  bigNum[2] = 0xFD;  // 1 + 0xFD != 255
  const auto small = BuildShortBlock(2, data.data(), 128);
  auto smallBad = small;
  smallBad[3] ^= 1;

  using Fn = std::function<ScanResult(const std::vector<uint8_t>&)>;
  const Fn k1 = [](const std::vector<uint8_t>& v) { return Find1KBlock(v); };
  const Fn k128 = [](const std::vector<uint8_t>& v) { return FindBlock(v); };
  struct Case {
    const char* what;
    Fn fn;
    std::vector<uint8_t> data;
    int result;
    size_t start;
  } cases[] = {
      {"1K exact", k1, big, 0, 0},
      {"1K after text", k1, Cat({Bytes("CCC"), big, Bytes("x")}), 2, 3},
      {"1K one corrupted byte", k1, bigBad, 1, 0},
      {"1K corrupted then good", k1, Cat({bigBad, big}), 0, 1029},
      {"1K bad complement", k1, Cat({bigNum, big}), 0, 1029},
      {"1K short", k1, std::vector<uint8_t>(big.begin(), big.end() - 1), 1, 0},
      {"128 exact", k128, small, 0, 0},
      {"128 corrupted then good", k128, Cat({smallBad, small}), 0, 133},
      {"128 needs SOH", k128, big, 1, 0},
      {"1K needs STX", k1, Cat({small, small, small, small, small, small, small, small}), 1, 0},
      {"closing block", k128, BuildClosingBlock(), 0, 0},
  };
  for (const auto& c : cases) {
    const ScanResult r = c.fn(c.data);
    EXPECT_EQ(r.result, c.result) << c.what;
    if (r.found()) {
      EXPECT_EQ(r.start, c.start) << c.what;
    }
  }
  // Each block scanner gives -1 for a null pointer with a length.
  EXPECT_EQ(Find1KBlock(nullptr, 2000).result, -1);
  EXPECT_EQ(FindBlock(nullptr, 2000).result, -1);
  EXPECT_EQ(FindHeaderBlock(nullptr, 2000).result, -1);
  EXPECT_EQ(Find1KBlock(std::vector<uint8_t>{}).result, 3);
}

// The size is read from the text after the first NUL in the 128 data bytes, decimal or with 0x, up
// to a space. An all-zero data area gives 0, and with no NUL before the last byte the initial
// value, 77 here, is kept.
TEST(FindHeaderBlock, FileSizeFromTheDataArea) {
  auto text = [](const std::string& s) {
    std::vector<uint8_t> d(s.begin(), s.end());
    d.resize(128, 0);
    return d;
  };
  // 1 + 1 + 125 + 1 = 128 bytes, so the size's last digit is the data area's last byte, and it
  // still counts.
  std::string digitsToEnd = std::string("a") + '\0' + std::string(125, '0') + "5";  // runs to byte 127
  std::string name127 = std::string(127, 'n');                                      // NUL at byte 127
  struct Case { const char* what; std::vector<uint8_t> data; uint32_t initial; uint32_t size; } cases[] = {
      {"decimal", text(std::string("app.bin") + '\0' + "4096"), 0, 4096},
      {"hex", text(std::string("app.bin") + '\0' + "0x1000"), 0, 4096},
      {"closing block", text(""), 77, 0},
      {"no NUL", std::vector<uint8_t>(128, 'x'), 77, 77},
      {"127-byte name", text(name127), 77, 77},
      {"digits to the last byte", std::vector<uint8_t>(digitsToEnd.begin(), digitsToEnd.end()), 0, 5},
      {"size then modes", text(std::string("f") + '\0' + "300 12345 0644"), 0, 300},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.data.size(), 128u) << c.what;
    const auto block = HeaderWithData(c.data);
    const ScanResult r = FindHeaderBlock(block, c.initial);
    ASSERT_EQ(r.result, 0) << c.what;
    EXPECT_EQ(r.fileSize, c.size) << c.what;
  }
  const auto h = BuildHeaderBlock(0, "app.bin", "3000");
  // Two stray bytes ahead of the block don't stop the scan, and the size of 3000 given to the
  // builder reads back.
  EXPECT_EQ(FindHeaderBlock(Cat({Bytes("\x15\x15"), h})).fileSize, 3000u);
}

// Junk, one frame at a random offset, more junk; fed in random cuts through an append-and-scan
// loop as the engines do. The frame must be found exactly once, at its offset.
TEST(Scanners, FoundOnceAtTheRightOffsetWhateverTheCuts) {
  std::mt19937 rng(99);
  std::vector<uint8_t> payload(1024);
  for (auto& b : payload) b = static_cast<uint8_t>(rng());
  struct Kind {
    std::vector<uint8_t> frame;
    std::function<ScanResult(const std::vector<uint8_t>&)> fn;
  } kinds[] = {
      {BuildAckFrame(0, 9), [](const std::vector<uint8_t>& v) { return FindAckFrame(v); }},
      {BuildDataBlock(3, payload.data(), 1024), [](const std::vector<uint8_t>& v) { return Find1KBlock(v); }},
      {BuildShortBlock(4, payload.data(), 128), [](const std::vector<uint8_t>& v) { return FindBlock(v); }},
      {BuildHeaderBlock(0, "img.bin", "77"), [](const std::vector<uint8_t>& v) { return FindHeaderBlock(v); }},
  };
  for (const auto& k : kinds) {
    for (int round = 0; round < 150; ++round) {
      // Up to 299 junk bytes come first, and at records where the frame begins.
      std::vector<uint8_t> stream(rng() % 300);
      for (auto& b : stream) b = static_cast<uint8_t>(rng());
      const size_t at = stream.size();
      stream.insert(stream.end(), k.frame.begin(), k.frame.end());
      // Up to 39 junk bytes follow, so the frame sometimes ends the stream and sometimes doesn't.
      for (size_t i = rng() % 40; i > 0; --i) stream.push_back(static_cast<uint8_t>(rng()));

      std::vector<uint8_t> buf;
      size_t fed = 0;
      int found = 0;
      while (fed < stream.size()) {
        // Each cut adds 1 to 200 bytes, so a frame is often split across several scans and must
        // not be reported before its last byte arrives.
        const size_t cut = std::min(stream.size() - fed, static_cast<size_t>(1 + rng() % 200));
        buf.insert(buf.end(), stream.begin() + static_cast<long>(fed), stream.begin() + static_cast<long>(fed + cut));
        fed += cut;
        const ScanResult r = k.fn(buf);
        if (r.found()) {
          ++found;
          EXPECT_EQ(r.start, at);
          EXPECT_EQ(r.frame, k.frame);
          // Erasing the found frame keeps it from being reported again on the next scan; the junk
          // around it stays.
          buf.erase(buf.begin() + static_cast<long>(r.start),
                    buf.begin() + static_cast<long>(r.start + r.frame.size()));
        }
      }
      ASSERT_EQ(found, 1) << "round " << round;
    }
  }
}
