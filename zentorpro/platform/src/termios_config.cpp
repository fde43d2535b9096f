/*
 * Turns PortSettings into a raw termios. StandardSpeed maps a rate to its B constant, or 0 when it
 * has none. BuildTermios copies the port's current termios, forces raw byte handling with
 * non-blocking reads, then applies parity, data size, stop bits, flow control and, for a standard
 * rate only, the speed. For any other rate the speed bits stay as current had them, left for the
 * caller to set another way.
 */
#include "zplat/termios_config.hpp"

#include <cctype>

namespace zplat {

speed_t StandardSpeed(uint32_t baud) {
  switch (baud) {
    case 50: return B50;
    case 75: return B75;
    case 110: return B110;
    case 134: return B134;
    case 150: return B150;
    case 200: return B200;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 1800: return B1800;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 500000: return B500000;
    case 576000: return B576000;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 1152000: return B1152000;
    case 1500000: return B1500000;
    case 2000000: return B2000000;
    case 2500000: return B2500000;
    case 3000000: return B3000000;
    case 3500000: return B3500000;
    case 4000000: return B4000000;
    // 0 also covers baud 0 and any rate without a constant; callers treat 0 as "not standard".
    default: return 0;
  }
}

bool BuildTermios(const termios& current, const zentor::PortSettings& s, termios& out, std::vector<std::string>& warnings) {
  if (s.baud == 0) {
    // Speed 0 means "hang up" to a serial line, never a rate to talk at.
    warnings.emplace_back("line speed 0 cannot be set");
    return false;
  }
  termios t = current;
  // Raw bytes both ways: 0x03, 0x0A, 0x0D, 0x11 and 0x13 pass unchanged and raise no signal.
  cfmakeraw(&t);
  // Software flow control stays off, so 0x11 and 0x13 reach the reader as data.
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // CLOCAL ignores the modem status lines; CREAD turns the receiver on.
  t.c_cflag |= CLOCAL | CREAD;
  // With both 0 a read returns at once with whatever is queued, possibly nothing.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;

  // The parity letter matches in either case; an unknown letter fails with no warning added.
  switch (std::toupper(static_cast<unsigned char>(s.parity))) {
    case zentor::parity_letter::kNone: t.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD); break;
    case zentor::parity_letter::kEven: t.c_cflag = (t.c_cflag | PARENB) & ~static_cast<tcflag_t>(PARODD); break;
    case zentor::parity_letter::kOdd: t.c_cflag |= PARENB | PARODD; break;
    default: return false;
  }
  tcflag_t size;
  switch (s.dataBits) {
    case 5: size = CS5; break;
    case 6: size = CS6; break;
    case 7: size = CS7; break;
    case 8: size = CS8; break;
    // Only 5 to 8 data bits are accepted; any other count fails the whole build.
    default: return false;
  }
  t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | size;

  switch (s.stopBits) {
    case zentor::stop_bits::kOne: t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB); break;
    case zentor::stop_bits::kOneAndHalf:
      t.c_cflag |= CSTOPB;
      warnings.emplace_back("1.5 stop bits are not available; using 2");
      break;
    default: t.c_cflag |= CSTOPB; break;  // two, and codes the line does not know
  }

  switch (s.flowControl) {
    case zentor::flow_control::kNone: t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS); break;
    case zentor::flow_control::kHardware: t.c_cflag |= CRTSCTS; break;
    case zentor::flow_control::kRtsOnly:
    case zentor::flow_control::kCtsOnly:
      t.c_cflag |= CRTSCTS;
      warnings.emplace_back(s.flowControl == zentor::flow_control::kRtsOnly
                                ? "OnlyRts flow control is not available; using RTS/CTS"
                                : "OnlyCts flow control is not available; using RTS/CTS");
      break;
    default: break;  // kept as the port had it
  }

  // A rate with no B constant leaves the speed bits untouched.
  if (speed_t sp = StandardSpeed(s.baud)) {
    cfsetispeed(&t, sp);
    cfsetospeed(&t, sp);
  }
  out = t;
  return true;
}

}  // namespace zplat
