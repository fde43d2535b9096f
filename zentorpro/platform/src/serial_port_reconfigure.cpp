// Changing the line settings of an open port (a board that accepted the handshake switches to
// the settings it was offered).
#include "zplat/serial_port.hpp"

namespace zplat {

bool SerialPort::Reconfigure(const SerialPortConfig& cfg) {
  if (!isOpen()) return false;
  // Only the line fields change: the reader keeps reading its own (polling, interval).
  cfg_.baud = cfg.baud;
  cfg_.parity = cfg.parity;
  cfg_.dataBits = cfg.dataBits;
  cfg_.stopBits = cfg.stopBits;
  cfg_.flowControl = cfg.flowControl;
  SerialPortConfig next = cfg_;
  configure(next);
  return true;
}

}  // namespace zplat
