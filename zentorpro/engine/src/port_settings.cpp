/*
 * Copies the port settings field by field into a serial config, then applies it through the port's
 * Reconfigure and returns its result.
 */
#include "engine_internal.hpp"
#include "zplat/serial_port.hpp"

namespace zentor::internal {

bool ReconfigurePort(zplat::SerialPort& port, const PortSettings& settings) {
  zplat::SerialPortConfig cfg;
  cfg.baud = static_cast<uint32_t>(settings.baudRate);
  cfg.parity = settings.parity;
  cfg.dataBits = settings.dataBits;
  cfg.stopBits = settings.stopBits;
  cfg.flowControl = settings.flowControl;
  return port.Reconfigure(cfg);
}

}  // namespace zentor::internal
