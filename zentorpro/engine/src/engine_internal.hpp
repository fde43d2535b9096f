#pragma once
// Helpers shared by the engine sources.
#include "zentor/engine/burn_ctrl.hpp"

namespace zplat {
class SerialPort;
}

// Public operations may be called from any thread: off the worker they re-enter themselves on
// it and wait for the result.
#define ZENTOR_ON_WORKER(...)                                   \
  do {                                                          \
    if (!worker_.onThread()) {                                  \
      return worker_.call([&] { return __VA_ARGS__; });         \
    }                                                           \
  } while (0)

namespace zentor::internal {

// New line settings on an open port (the new speed applies after the queued output has left).
bool ReconfigurePort(zplat::SerialPort& port, const PortSettings& settings);

}  // namespace zentor::internal
