#pragma once
// What the eight-port panel and the multiple-burn window need of an engine beyond
// IBurnEngine, and the factory that makes one.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "zentor/engine/engine_sink.hpp"
#include "zentor/engine/log_view_model.hpp"
#include "zgui/iburn_engine.hpp"

namespace zgui {

class ICellEngine {
 public:
  virtual ~ICellEngine() = default;
  virtual IBurnEngine& base() = 0;

  // Stops the presence checks of a run that ends (the engine's next ROM-boot connect starts
  // them again).
  virtual void setNoReconnect(int flag) = 0;
  // Queued on the engine's worker, in call order.
  virtual void setResult(zentor::BurnResultCode result) = 0;
  virtual void updateStatus() = 0;
  // Synchronous: BuildCommandList, StartConnecting and, with reportWaiting, SetResult(-3), in
  // one call on the worker (the -3 is reported before anything the connection brings).
  virtual void startRun(bool reportWaiting) = 0;
  // A board that never started: when still connected with result -3, result 1 (set directly),
  // its log line and report, the red status, the transfer stopped and, under autoBurn,
  // connecting again. One message.
  virtual void handOffResult() = 0;
  // Queued: an engine still connected but stopped after a failure (a refused command leaves
  // it connected and idle) looks for the next board again, as a failed engine under autoBurn
  // does by itself.
  virtual void reconnectIfIdle() = 0;
  // Synchronous: ResetStatus.
  virtual void resetStatus() = 0;
  // Synchronous: Disconnect and ResetStatus in one call on the worker.
  virtual void disconnectAndReset() = 0;
  // The log buffer's bytes, which are then emptied, in one step.
  virtual std::string takeLog() = 0;
};

// Makes the engine of a row or cell for a chip type; null when the type has none.
using CellEngineFactory =
    std::function<std::unique_ptr<ICellEngine>(int chip, zentor::EngineSink* sink, zentor::LogViewModel* log)>;

}  // namespace zgui
