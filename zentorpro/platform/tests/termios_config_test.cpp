/*
 * Checks BuildTermios, which derives a new termios from the port's current one and a PortSettings,
 * and StandardSpeed, which maps a rate to a B constant. Each case starts from Cooked(), a
 * canonical, echoing, flow-controlled 7E2 line at 9600 baud. Because of this, each expectation
 * shows a bit that BuildTermios cleared or set, not one that was already there. Settings it cannot
 * use make it return false. Settings it accepts but can only approximate add warnings.
 */
#include "zplat/termios_config.hpp"

#include <gtest/gtest.h>

using namespace zplat;

namespace {
// VMIN 1 and VTIME 5 are nonzero here, so the zero values expected later must come from
// BuildTermios.
termios Cooked() {
  termios t{};
  t.c_iflag = ICRNL | IXON | IXOFF | IXANY | BRKINT;
  t.c_oflag = OPOST | ONLCR;
  t.c_lflag = ICANON | ECHO | ISIG | IEXTEN;
  t.c_cflag = CS7 | PARENB | CSTOPB | CRTSCTS;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 5;
  cfsetispeed(&t, B9600);
  cfsetospeed(&t, B9600);
  return t;
}

struct Built {
  bool ok;
  termios t;
  std::vector<std::string> warnings;
};

// Wraps one call so that each case reads as settings in, and ok, line and warnings out.
Built Build(zentor::PortSettings s, termios from = Cooked()) {
  Built b{false, {}, {}};
  b.ok = BuildTermios(from, s, b.t, b.warnings);
  return b;
}
}  // namespace

TEST(TermiosConfig, RawLineWithoutSoftwareFlowOrSignals) {
  // Default PortSettings must give 8N1 at 115200 with CLOCAL and CREAD set. VMIN and VTIME must
  // both be 0, so a read returns at once with whatever bytes are there.
  const Built b = Build({});
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(b.t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(b.t.c_iflag & (IXON | IXOFF | IXANY | ICRNL | BRKINT), 0u);
  EXPECT_EQ(b.t.c_oflag & OPOST, 0u);
  EXPECT_EQ(b.t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
  EXPECT_EQ(b.t.c_cc[VMIN], 0);
  EXPECT_EQ(b.t.c_cc[VTIME], 0);
  EXPECT_EQ(b.t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(b.t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(cfgetospeed(&b.t), static_cast<speed_t>(B115200));
  EXPECT_TRUE(b.warnings.empty());
}

TEST(TermiosConfig, SpeedDataBitsParityTable) {
  struct Case {
    uint32_t baud; char parity; int bits;
    bool ok; speed_t speed; tcflag_t size; tcflag_t par;
  } cases[] = {
      {921600, 'N', 8, true, B921600, CS8, 0},
      {9600, 'e', 7, true, B9600, CS7, PARENB},
      {9600, 'E', 7, true, B9600, CS7, PARENB},
      {57600, 'o', 6, true, B57600, CS6, PARENB | PARODD},
      {57600, 'O', 5, true, B57600, CS5, PARENB | PARODD},
      {250000, 'n', 8, true, B9600, CS8, 0},  // no B constant: speed left for BOTHER
      {115200, 'X', 8, false, 0, 0, 0},
      {115200, 'M', 8, false, 0, 0, 0},
      {115200, 'N', 9, false, 0, 0, 0},
      {115200, 'N', 4, false, 0, 0, 0},
      {0, 'N', 8, false, 0, 0, 0},  // speed 0 hangs the line up
  };
  for (const auto& c : cases) {
    zentor::PortSettings s;
    s.baud = c.baud;
    s.parity = c.parity;
    s.dataBits = c.bits;
    const Built b = Build(s);
    EXPECT_EQ(b.ok, c.ok) << c.baud << c.parity << c.bits;
    if (!c.ok) continue;
    // Both directions get the same speed. For 250000, StandardSpeed gives 0, so the speed keeps
    // Cooked's B9600 and the real rate is left for the BOTHER step.
    EXPECT_EQ(cfgetospeed(&b.t), c.speed) << c.baud;
    EXPECT_EQ(cfgetispeed(&b.t), c.speed) << c.baud;
    EXPECT_EQ(b.t.c_cflag & CSIZE, c.size) << c.bits;
    EXPECT_EQ(b.t.c_cflag & (PARENB | PARODD), c.par) << c.parity;
  }
  // 0 means there is no B constant for the rate.
  EXPECT_EQ(StandardSpeed(250000), 0u);
  EXPECT_EQ(StandardSpeed(3000000), static_cast<speed_t>(B3000000));
}

TEST(TermiosConfig, StopBitsAndFlowControlWithWarnings) {
  struct Case { int stop; int flow; tcflag_t from; tcflag_t cstopb; tcflag_t crtscts; size_t warnings; } cases[] = {
      {0, 0, CSTOPB | CRTSCTS, 0, 0, 0},
      {2, 0, 0, CSTOPB, 0, 0},
      {1, 0, 0, CSTOPB, 0, 1},  // one and a half: two, with a warning
      {0, 1, 0, 0, CRTSCTS, 0},
      {0, 2, 0, 0, CRTSCTS, 1},  // OnlyRts
      {0, 3, 0, 0, CRTSCTS, 1},  // OnlyCts
      {0, 9, CRTSCTS, 0, CRTSCTS, 0},  // other values keep what the port had
      {0, 9, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    termios from = Cooked();
    // c_cflag is replaced, so c.from alone decides whether CSTOPB and CRTSCTS start set. This
    // shows which settings clear those bits and which ones, such as flow 9, leave them as they
    // were.
    from.c_cflag = CS8 | c.from;
    zentor::PortSettings s;
    s.stopBits = c.stop;
    s.flowControl = c.flow;
    const Built b = Build(s, from);
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(b.t.c_cflag & CSTOPB, c.cstopb) << c.stop << "/" << c.flow;
    EXPECT_EQ(b.t.c_cflag & CRTSCTS, c.crtscts) << c.stop << "/" << c.flow;
    EXPECT_EQ(b.warnings.size(), c.warnings) << c.stop << "/" << c.flow;
  }
}
