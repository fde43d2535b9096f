#pragma once
// IBurnEngine over the frame engine. The only file of the windows that knows the engine's
// class; it owns the engine and tears it down (timers, port, threads) when destroyed.
#include <memory>

#include "zentor/engine/burn_ctrl.hpp"
#include "zentor/engine/chip_table.hpp"
#include "zentor/engine/engine_sink.hpp"
#include "zentor/engine/log_view_model.hpp"
#include "zgui/iburn_engine.hpp"

namespace zgui {

// The chip whose engine the main window runs (the frame engine, from the chip table).
inline constexpr int kMainWindowChip = zentor::kChipWifi;

class BurnCtrlEngine : public IBurnEngine {
 public:
  // The main window's engine (kMainWindowChip) reporting to sink, its log going to log.
  BurnCtrlEngine(zentor::EngineSink* sink, zentor::LogViewModel* log);
  // An engine made elsewhere (the command-line job); taken over.
  explicit BurnCtrlEngine(std::unique_ptr<zentor::BurnCtrl> engine);
  ~BurnCtrlEngine() override;

  zentor::BurnCtrl& ctrl() { return *e_; }

  int burnState() const override;
  zentor::BurnResultCode burnResult() const override;
  bool connectionActive() const override;
  EngineSettings settings() const override;
  void setComPort(int comNumber) override;
  bool openPort() override;
  void setAutoBurn(bool on) override;
  void buildCommandList() override;
  void startConnecting() override;
  void disconnect() override;
  void stopTimers() override;
  void setBinList(const zentor::BinList& rows) override;
  void sendNextCommand(std::function<void(int)> done) override;
  int startTargetBurn() override;
  void resetBoard() override;
  void eraseAll() override;
  void exportToFile(const std::string& path, uint32_t address, uint32_t length) override;
  void readEfuse(uint16_t firstBit, uint16_t bitCount) override;
  void readLock() override;
  void unlock() override;
  void sendData(const std::vector<uint8_t>& bytes) override;
  void sendString(const std::string& text) override;
  void updateBurnOptions(const std::function<void(zentor::BurnOptions&)>& edit) override;
  void setForceRead(int on, int intervalMs) override;
  void setPortSettings(const zentor::PortSettings& s) override;
  void setOfferedLine(const zentor::PortSettings& line) override;
  bool importLoader(const std::string& path) override;

 private:
  std::unique_ptr<zentor::BurnCtrl> e_;
};

// The main window's engine: a BurnCtrlEngine of kMainWindowChip.
BurnEngineFactory burnCtrlEngineFactory();

}  // namespace zgui
