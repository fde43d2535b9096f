/*
 * Pins the command and reply frames byte for byte. It checks the layout most of them share: a
 * 4-byte magic, a little-endian total length in bytes 4-5, a command byte followed by its
 * complement, and a Crc16 of all earlier bytes, stored low byte first, at the end. UartConfigFrame
 * is tested through its whole-frame and single-field setters, its field code conversions, and
 * snapshots read while another thread writes.
 */
#include "zentor/frames.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "test_hex.hpp"
#include "zentor/crc16.hpp"

using namespace zentor;

TEST(Frames, BuildersAreByteExact) {
  // Multi-byte numbers are little-endian: 3000 appears as B8 0B and 0x10000 as 00 00 01 00.
  struct Case { const char* what; std::vector<uint8_t> built; const char* bytes; } cases[] = {
      {"flash handshake", FlashHandshakeFrame(), "EF BE AD DE 12 00 0F F0 00 00 00 00 00 00 00 00 7C 64"},
      {"erase all", EraseAllFrame(), "EF BE AD DE 18 00 D2 2D 00 00 00 00 00 00 00 00 FF FF FF FF 00 FF A2 E6"},
      {"0xD2 image", ImageFrame(cmd::kImage, 0x10000, 3000, 0x2000, 1),
       "EF BE AD DE 18 00 D2 2D 00 00 01 00 B8 0B 00 00 00 20 00 00 01 FE FC 43"},
      {"0x4B image", ImageType2Frame(0x10000, 3000, 0x2000),
       "EF BE AD DE 1A 00 4B B4 00 00 01 00 B8 0B 00 00 00 20 00 00 00 00 00 00 C8 FE"},
      {"0xC3 length", LengthFrame(cmd::kImageLength, 3000), "EF BE AD DE 0E 00 C3 3C B8 0B 00 00 32 57"},
      {"0xB4 export", ExportFrame(0x1000, 0x10000), "EF BE AD DE 12 00 B4 4B 00 10 00 00 00 00 01 00 16 9D"},
      {"0xA5 efuse", EfuseReadFrame(0, 256), "EF BE AD DE 0E 00 A5 5A 00 00 00 01 50 C5"},
      {"0x96 lock", ReadLockFrame(0), "EF BE AD DE 0C 00 96 69 00 00 21 8D"},
      {"0x96 unlock", ReadLockFrame(1), "EF BE AD DE 0C 00 96 69 01 00 10 BE"},
      {"0x87 reset", ResetFrame(), "EF BE AD DE 0C 00 87 78 00 00 61 94"},
      {"reply OK 66", BuildAckFrame(0x00, 66), "EF BE AD DE 0C 00 E1 1E 00 42 67 AB"},
      {"reply OK 0", BuildAckFrame(0x00, 0), "EF BE AD DE 0C 00 E1 1E 00 00 E1 C3"},
      {"reply refused 0", BuildAckFrame(0xA5, 0), "EF BE AD DE 0C 00 E1 1E A5 00 6A 21"},
      {"reply refused 7", BuildAckFrame(0xA5, 7), "EF BE AD DE 0C 00 E1 1E A5 07 8D 51"},
      {"reply type E2", BuildAckFrame(0x00, 0, 0xE2), "EF BE AD DE 0C 00 E2 1E 00 00 3D 58"},
      {"boot ROM", BuildBootFrame(kRomBootKey), "EF BE AD DE 01 00 42 20 03 00 00 00 02"},
      {"boot flash", BuildBootFrame(kFlashBootKey), "EF BE AD DE 01 00 63 30 04 00 00 00 03"},
  };
  // Each mismatch is labelled with the case's name.
  for (const auto& c : cases) EXPECT_EQ(c.built, Hex(c.bytes)) << c.what;
}

TEST(Frames, LengthFieldCodeComplementAndCrcOfEveryCommand) {
  // 0x78 and 0x69 share their layouts with 0xD2 and 0xC3.
  const auto f78 = ImageFrame(cmd::kImageType6, 0x10000, 3000, 0x2000, 1);
  const auto f69 = LengthFrame(cmd::kImageType7, 3000);
  // For each frame, the length field must equal the vector size, byte 7 must be byte 6 inverted,
  // and the last two bytes must be the Crc16 of the rest, low byte first.
  for (const auto& f : {f78, f69}) {
    ASSERT_GE(f.size(), 10u);
    EXPECT_EQ(f[4] | (f[5] << 8), static_cast<int>(f.size()));
    EXPECT_EQ(f[7], f[6] ^ 0xFF);
    EXPECT_EQ(f[f.size() - 2] | (f[f.size() - 1] << 8), Crc16(f.data(), f.size() - 2));
  }
  EXPECT_EQ(f78.size(), 24u);
  const auto d2 = ImageFrame(cmd::kImage, 0x10000, 3000, 0x2000, 1);
  // Everything from byte 8 up to the CRC is identical, so 0x78 differs from 0xD2 only in the
  // command bytes and the CRC.
  EXPECT_EQ(std::vector<uint8_t>(f78.begin() + 8, f78.end() - 2), std::vector<uint8_t>(d2.begin() + 8, d2.end() - 2));
  EXPECT_EQ(f78[6], 0x78);
  EXPECT_EQ(f69[6], 0x69);
  EXPECT_EQ(f69.size(), 14u);
}

TEST(Frames, ParseAckFrameFields) {
  const auto f = BuildAckFrame(0xA5, 7);
  const AckFields a = ParseAckFrame(f.data());
  // 12 is the total size of a reply frame.
  EXPECT_EQ(a.length, 12);
  EXPECT_EQ(a.type, kAckTypeAck);
  // A result byte of 0xA5 counts as refused; 0x00 does not.
  EXPECT_TRUE(a.refused());
  EXPECT_EQ(a.returnCode, 7);
  EXPECT_FALSE(ParseAckFrame(BuildAckFrame(0x00, 66).data()).refused());
}

TEST(UartConfigFrame, InitialAndSetFramesAreByteExact) {
  UartConfigFrame u;
  // A fresh frame holds 115200 baud (00 C2 01 00), 8 data bits, stop code 1, parity code 0 and no
  // flow control, in bytes 8 to 15.
  EXPECT_EQ(u.bytes(), Hex("EF BE AD DE 12 00 F0 0F 00 C2 01 00 08 01 00 00 E0 64"));
  // 921600 baud is written as 00 10 0E 00.
  u.set({921600, 8, 0, 'N', 0});
  EXPECT_EQ(u.bytes(), Hex("EF BE AD DE 12 00 F0 0F 00 10 0E 00 08 01 00 00 6E 80"));
  u.set({9600, 7, 2, 'E', 1});
  EXPECT_EQ(u.bytes(), Hex("EF BE AD DE 12 00 F0 0F 80 25 00 00 07 02 02 01 9B 26"));
  const PortSettings back = u.get();
  EXPECT_EQ(back.baud, 9600u);
  EXPECT_EQ(back.dataBits, 7);
  EXPECT_EQ(back.stopBits, 2);
  EXPECT_EQ(back.parity, 'E');
  EXPECT_EQ(back.flowControl, 1);
  // reset restores the initial bytes.
  u.reset();
  EXPECT_EQ(u.bytes(), Hex("EF BE AD DE 12 00 F0 0F 00 C2 01 00 08 01 00 00 E0 64"));
}

TEST(UartConfigFrame, SingleFieldSettersRecomputeTheCrc) {
  UartConfigFrame u;
  // Each setter must leave a valid CRC on its own, and the end result must equal set() with the
  // same values.
  u.setBaud(9600);
  u.setDataBits(7);
  u.setStopBits(2);
  u.setParity('e');  // the engine passes lower-case letters
  u.setFlowControl(1);
  EXPECT_EQ(u.bytes(), Hex("EF BE AD DE 12 00 F0 0F 80 25 00 00 07 02 02 01 9B 26"));
}

TEST(UartConfigFrame, FieldCodeConversions) {
  // Selection 0 maps to code 1 and 1 to code 0; an unknown selection such as 7 falls back to code
  // 0, which reads back as 1.
  struct Stop { int sel; uint8_t code; int back; } stops[] = {{0, 1, 0}, {1, 0, 1}, {2, 2, 2}, {7, 0, 1}};
  for (const auto& s : stops) {
    EXPECT_EQ(StopCodeFromStopBits(s.sel), s.code) << s.sel;
    EXPECT_EQ(StopBitsFromCode(s.code), s.back) << s.sel;
  }
  struct Par { char letter; uint8_t code; char back; } pars[] = {
      {'N', 0, 'N'}, {'n', 0, 'N'}, {'O', 1, 'O'}, {'o', 1, 'O'}, {'E', 2, 'E'}, {'e', 2, 'E'}, {'M', 0, 'N'}};
  for (const auto& p : pars) {
    EXPECT_EQ(ParityCodeFromLetter(p.letter), p.code) << p.letter;
    EXPECT_EQ(ParityLetterFromCode(p.code), p.back) << p.letter;
  }
  // Unknown codes read back as parity E and 1 stop bit.
  EXPECT_EQ(ParityLetterFromCode(9), 'E');
  EXPECT_EQ(StopBitsFromCode(9), 1);
}

TEST(UartConfigFrame, SnapshotsStayConsistentWhileAnotherThreadWrites) {
  UartConfigFrame u;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Alternating values make consecutive writes differ in baud, data bits and parity.
    for (uint32_t i = 0; !stop; ++i) u.set({9600 + i, 7 + static_cast<int>(i % 2), 0, (i % 2) ? 'E' : 'N', 0});
  });
  for (int i = 0; i < 20000; ++i) {
    const auto s = u.snapshot();
    // A snapshot mixing fields from two writes would fail this CRC over its first 16 bytes.
    ASSERT_EQ(s[16] | (s[17] << 8), Crc16(s.data(), 16));
  }
  stop = true;
  writer.join();
}
