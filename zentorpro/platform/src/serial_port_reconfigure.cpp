// Changing the line settings of an open port (a board that accepted the handshake switches to
// the settings it was offered).
#include "zplat/serial_port.hpp"

namespace zplat {

bool SerialPort::Reconfigure(const SerialPortConfig& cfg) {
  if (!isOpen()) return false;
  SerialPortConfig next = cfg_;
  next.baud = cfg.baud;
  next.parity = cfg.parity;
  next.dataBits = cfg.dataBits;
  next.stopBits = cfg.stopBits;
  next.flowControl = cfg.flowControl;
  cfg_ = next;
  configure(next);
  return true;
}

}  // namespace zplat
