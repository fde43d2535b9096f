#pragma once
// What the windows need of a burn engine. Each call is short and synchronous (it runs on the
// engine's worker); the return codes are the engine's (zentor::burn_ret). Reports come back
// through the engine's sink, never through this interface.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zentor/engine/burn_codes.hpp"
#include "zentor/engine/burn_options.hpp"
#include "zentor/package.hpp"
#include "zentor/port_settings.hpp"

namespace zentor {
struct EngineSink;
class LogViewModel;
}  // namespace zentor

namespace zgui {

// What a window reads back from its engine (COM settings, the multiple-burn launch).
struct EngineSettings {
  zentor::BurnOptions options;
  zentor::PortSettings port;
};

class IBurnEngine {
 public:
  virtual ~IBurnEngine() = default;

  // Reads that never block.
  virtual int burnState() const = 0;
  virtual zentor::BurnResultCode burnResult() const = 0;
  virtual bool connectionActive() const = 0;
  virtual EngineSettings settings() const = 0;

  // Connection.
  virtual void setComPort(int comNumber) = 0;
  virtual bool openPort() = 0;
  virtual void setAutoBurn(bool on) = 0;
  virtual void buildCommandList() = 0;
  virtual void startConnecting() = 0;
  virtual void disconnect() = 0;
  virtual void stopTimers() = 0;

  // Burning.
  virtual void setBinList(const zentor::BinList& rows) = 0;
  // Starts the next entry of the command list on the engine's worker without waiting for it
  // (the engine pauses there before a loader); `done` gets the return code on the worker.
  virtual void sendNextCommand(std::function<void(int)> done) = 0;
  // The single target file: back to the first file, take it as burn file, start its burn.
  virtual int startTargetBurn() = 0;

  // Single commands.
  virtual void resetBoard() = 0;
  virtual void eraseAll() = 0;
  virtual void exportToFile(const std::string& path, uint32_t address, uint32_t length) = 0;
  virtual void readEfuse(uint16_t firstBit, uint16_t bitCount) = 0;
  virtual void readLock() = 0;
  virtual void unlock() = 0;
  virtual void sendData(const std::vector<uint8_t>& bytes) = 0;
  virtual void sendString(const std::string& text) = 0;

  // Settings.
  // Edits the engine's burn options in one step on its worker: a field the edit leaves alone
  // keeps what the engine holds, even one its own connect has just set (the tick interval).
  virtual void updateBurnOptions(const std::function<void(zentor::BurnOptions&)>& edit) = 0;
  // The read fields only (the line stays the engine's: ROM boot switches it on its own).
  virtual void setForceRead(int on, int intervalMs) = 0;
  virtual void setPortSettings(const zentor::PortSettings& s) = 0;
  // The line a ROM-boot connect offers the board (the UART-configuration frame's fields); the
  // engine switches its own line to it once the board accepts.
  virtual void setOfferedLine(const zentor::PortSettings& line) = 0;

  // Copies the loader into place (the caller asked before replacing); reports through the sink.
  virtual bool importLoader(const std::string& path) = 0;
};

// Makes a window's engine, reporting to sink, its log going to log.
using BurnEngineFactory =
    std::function<std::unique_ptr<IBurnEngine>(zentor::EngineSink* sink, zentor::LogViewModel* log)>;

}  // namespace zgui
