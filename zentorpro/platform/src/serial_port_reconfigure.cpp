// Changing the line settings of an open port (a board that accepted the handshake switches to
// the settings it was offered).
#include <termios.h>
#include <unistd.h>

#include "serial_port_impl.hpp"
#include "zplat/termios_config.hpp"

namespace zplat {

bool SerialPort::Reconfigure(const zentor::PortSettings& settings) {
  if (!IsOpen()) return false;
  Impl& p = *impl_;
  Impl::ConfigureReport report;
  bool drained;
  {
    // Writers wait, so nothing queues behind the bytes still leaving at the old settings.
    std::lock_guard<std::mutex> wl(p.writeMu);
    // What was queued leaves at the old settings (TCSADRAIN). tcsetattr's own drain has no
    // time limit (a line held by flow control would block it for ever), so the queue is first
    // waited for under the write deadline; after that TCSADRAIN waits at most for the UART's
    // FIFO. A queue that does not drain in time gets the settings at once.
    drained = p.WaitOutputDrained();
    // Only the line changes: the reader keeps reading its own way.
    p.cfg.settings = p.cfg.settings.withLineOf(settings);
    p.Configure(p.cfg.settings, drained ? TCSADRAIN : TCSANOW, report);
  }
  if (!drained) p.Warn("output still queued after its line time: new line settings applied at once");
  p.Deliver(report);
  return true;
}

bool SerialPort::CanRun(uint32_t baud) const {
  if (baud == 0) return false;
  std::lock_guard<std::mutex> lk(impl_->mu);
  if (impl_->fd < 0) return false;
  if (!::isatty(impl_->fd) || StandardSpeed(baud) != 0) return true;
  return CustomSpeedWorks(impl_->fd, baud);
}

}  // namespace zplat
