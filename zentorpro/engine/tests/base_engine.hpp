#pragma once
// The engine base with the plainest data handler (collect, run the receive handler, empty the
// buffer when it was used), which is what the base YMODEM sender expects of an engine.
#include "zentor/engine/burn_ctrl.hpp"

namespace enginetest {

class BaseEngine : public zentor::BurnCtrl {
 public:
  ~BaseEngine() override { Shutdown(); }
  void OnSerialData(std::vector<uint8_t>&& chunk) override {
    if (burnState.load() == 0) return;
    AppendRx(chunk.data(), chunk.size());
    rxConsumed = 0;
    OnReceiveData(rxBuffer.data(), rxLength);
    if (rxConsumed) ClearRx();
  }
  // Ready to send `path` as the current command's file, connected as after a prompt (every
  // byte delivered at once; call after OpenPort, which sets the port's own threshold).
  void PrepareSend(const std::string& path) {
    Run([&] {
      fileList = {path};
      commandList = {"send"};
      commandTypes = {zentor::kCmdTransfer};
      commandIndex = 0;
      EnterConnected();
    });
  }
};

}  // namespace enginetest
