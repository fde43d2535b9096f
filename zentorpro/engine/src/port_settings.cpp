#include "engine_internal.hpp"
#include "zplat/serial_port.hpp"

namespace zentor::internal {

bool ReconfigurePort(zplat::SerialPort& port, int baud, char parity, int dataBits, int stopBits,
                     int flowControl) {
  zplat::SerialPortConfig cfg;
  cfg.baud = static_cast<uint32_t>(baud);
  cfg.parity = parity;
  cfg.dataBits = dataBits;
  cfg.stopBits = stopBits;
  cfg.flowControl = flowControl;
  return port.Reconfigure(cfg);
}

}  // namespace zentor::internal
