// Changing the line settings of an open port (a board that accepted the handshake switches to
// the settings it was offered).
#include "zplat/serial_port.hpp"

#include <termios.h>
#include <unistd.h>

#include "zplat/termios_config.hpp"

namespace zplat {

bool SerialPort::Reconfigure(const SerialPortConfig& cfg) {
  if (!isOpen()) return false;
  ConfigureReport report;
  bool drained;
  {
    // Writers wait, so nothing queues behind the bytes still leaving at the old settings.
    std::lock_guard<std::mutex> wl(writeMu_);
    // What was queued leaves at the old settings (TCSADRAIN). tcsetattr's own drain has no
    // time limit (a line held by flow control would block it for ever), so the queue is first
    // waited for under the write deadline; after that TCSADRAIN waits at most for the UART's
    // FIFO. A queue that does not drain in time gets the settings at once.
    drained = waitOutputDrained();
    // Only the line fields change: the reader keeps reading its own (polling, interval).
    cfg_.baud = cfg.baud;
    cfg_.parity = cfg.parity;
    cfg_.dataBits = cfg.dataBits;
    cfg_.stopBits = cfg.stopBits;
    cfg_.flowControl = cfg.flowControl;
    configure(cfg_, drained ? TCSADRAIN : TCSANOW, report);
  }
  if (!drained) warn("output still queued after its line time: new line settings applied at once");
  deliver(report);
  return true;
}

bool SerialPort::canRun(uint32_t baud) const {
  if (baud == 0) return false;
  std::lock_guard<std::mutex> lk(mu_);
  if (fd_ < 0) return false;
  if (!::isatty(fd_) || StandardSpeed(baud) != 0) return true;
  return CustomSpeedWorks(fd_, baud);
}

}  // namespace zplat
