#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "zentor/engine/engine_sink.hpp"
#include "zgui/iprompter.hpp"
#include "zgui/pane_model.hpp"
#include "zgui/ui_queue.hpp"

namespace zgui {

// The sink of a panel row or a window cell. Result reports (zentor::kResultReport, r) go to
// onResult on the UI thread through the queue, in order, and only while `alive` lives; state
// changes and progress reports are not forwarded.
class CellSink : public zentor::EngineSink {
 public:
  using ResultHandler = std::function<void(int32_t result)>;
  CellSink(PaneModel& pane, IPrompter* prompter, IUiQueue* queue, ResultHandler onResult,
           std::weak_ptr<void> alive);
  void burnState(std::int32_t a, std::int32_t b) override;
  bool hasOwner() const override { return static_cast<bool>(onResult_); }
  void requestClose() override {}
  bool hasProgress() const override { return true; }
  void progressRange(std::uint32_t maxKB) override { pane_.setProgressRange(maxKB); }
  void progressPos(std::uint32_t kb) override { pane_.setProgressPos(kb); }
  bool hasStatusCell() const override { return true; }
  void statusCell(std::string_view word, std::uint32_t bk, std::uint32_t fg) override;
  void notify(zentor::Notice kind, std::string text) override;
  void stdoutWrite(std::string_view) override {}

 private:
  PaneModel& pane_;
  IPrompter* prompter_;
  IUiQueue* queue_;
  ResultHandler onResult_;
  std::weak_ptr<void> alive_;
};

}  // namespace zgui
