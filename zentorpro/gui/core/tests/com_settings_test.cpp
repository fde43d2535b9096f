#include <gtest/gtest.h>

#include <utility>

#include "zgui/com_settings_model.hpp"

using namespace zgui;
using namespace zgui::comsettings;

namespace {
zentor::PortSettings values(uint32_t baud, int data, int stop, char parity, int flow) {
  zentor::PortSettings c;
  c.baud = baud;
  c.dataBits = data;
  c.stopBits = stop;
  c.parity = parity;
  c.flowControl = flow;
  return c;
}
// OK pressed without touching anything: the boxes read back what fill() showed.
Entered untouched(const Shown& s) {
  Entered e;
  e.baudText = s.baudText;
  e.dataText = s.dataIndex >= 0 ? dataEntries()[s.dataIndex] : "";
  e.stopIndex = s.stopIndex;
  e.parityText = s.parityIndex >= 0 ? parityEntries()[s.parityIndex] : "";
  e.flowText = s.flowIndex >= 0 ? flowEntries()[s.flowIndex] : "";
  e.forceRead = s.forceRead;
  e.forceReadTimeText = s.forceReadTimeText;
  return e;
}
}  // namespace

TEST(ComSettingsModel, FillAndUntouchedOkRoundTrip) {
  struct Row {
    zentor::PortSettings in;
    int baudIndex, stopIndex, parityIndex, flowIndex;
    uint32_t baudBack;
    int stopBack, flowBack;
    char parityBack;
  } rows[] = {
      {values(115200, 8, 0, 'N', 0), 5, 0, 1, 1, 115200, 0, 0, 'N'},
      {values(9, 8, 2, 'O', 1), 4, 1, 2, 0, 921600, 2, 1, 'O'},        // prefix rule: 9 -> 921600
      {values(1, 8, 0, 'e', 2), 3, 0, 0, 3, 1000000, 0, 2, 'E'},       // lower-case letter
      {values(230400, 8, 0, 'x', 3), -1, 0, 1, 2, 230400, 0, 3, 'N'},  // outside the list: kept
      {values(115200, 8, 1, 'N', 5), 5, -1, 1, -1, 115200, 1, 5, 'N'}, // stop 1.5, flow 5: kept
  };
  for (const Row& r : rows) {
    const Shown s = fill(r.in);
    EXPECT_EQ(s.baudIndex, r.baudIndex) << r.in.baud;
    EXPECT_EQ(s.stopIndex, r.stopIndex) << r.in.baud;
    EXPECT_EQ(s.parityIndex, r.parityIndex) << r.in.parity;
    EXPECT_EQ(s.flowIndex, r.flowIndex) << r.in.flowControl;
    const zentor::PortSettings back = ok(r.in, untouched(s));
    EXPECT_EQ(back.baud, r.baudBack) << r.in.baud;
    EXPECT_EQ(back.stopBits, r.stopBack);
    EXPECT_EQ(back.flowControl, r.flowBack);
    EXPECT_EQ(back.parity, r.parityBack);
    EXPECT_EQ(back.dataBits, 8);
  }
}

TEST(ComSettingsModel, TypedAndBadTexts) {
  const zentor::PortSettings filled = values(115200, 8, 0, 'N', 0);
  Entered e = untouched(fill(filled));
  e.baudText = "230400";
  EXPECT_EQ(ok(filled, e).baud, 230400u);
  // An emptied or unreadable speed is 0, not the old value: the connect that follows refuses
  // it and says so. Data bits keep theirs.
  for (const char* bad : {"", "abc", "0"}) {
    e.baudText = bad;
    e.dataText = bad;
    EXPECT_EQ(ok(filled, e).baud, 0u) << bad;
    EXPECT_EQ(ok(filled, e).dataBits, 8) << bad;
  }
  // Typed speeds pass as typed, bits and all; what no 32-bit field holds stays refusable
  // (negative when read back as the engine reads it).
  const std::pair<const char*, uint32_t> typed[] = {
      {"3000000000", 3000000000u}, {"-9600", 4294957696u}, {"99999999999", 0xFFFFFFFFu},
      {"-99999999999", 0x80000000u}, {"460800baud", 460800u}};
  for (const auto& [text, want] : typed) {
    e.baudText = text;
    EXPECT_EQ(ok(filled, e).baud, want) << text;
  }
  e.forceReadTimeText = "0x14";
  e.forceRead = false;
  EXPECT_EQ(ok(filled, e).forceReadTime, 20);
  EXPECT_FALSE(ok(filled, e).forceRead);
  // The stop list's positions: "1" one stop bit, "2" two.
  e.stopIndex = 1;
  EXPECT_EQ(ok(filled, e).stopBits, 2);
  e.stopIndex = 0;
  EXPECT_EQ(ok(values(115200, 8, 2, 'N', 0), e).stopBits, 0);
}

TEST(ComSettingsModel, StopPositionsSwapOneAndTwo) {
  EXPECT_EQ(stopPositionFromEngine(0), 0);
  EXPECT_EQ(stopPositionFromEngine(2), 1);
  EXPECT_EQ(stopPositionFromEngine(1), 2);
  for (int v : {0, 1, 2}) EXPECT_EQ(stopBitsFromPosition(stopPositionFromEngine(v)), v);
}
