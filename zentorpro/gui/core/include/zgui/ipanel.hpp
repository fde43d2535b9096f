#pragma once
// The eight-port panel as the main window drives it. The panel owns its engines; the main
// window forwards its settings and image list and asks whether any of them is busy.
#include <cstdint>
#include <functional>

#include "zentor/engine/burn_options.hpp"
#include "zentor/package.hpp"
#include "zentor/port_settings.hpp"

namespace zgui {

class IPanel {
 public:
  virtual ~IPanel() = default;
  // Some panel engine is in a busy state (zentor::IsBusyState with zentor::kEightPortBusyUpper).
  virtual bool isAnyBusy() const = 0;
  // The same edit of the burn options on every panel engine, each in one step: a field the
  // edit leaves alone keeps what that engine holds.
  virtual void updateBurnOptions(const std::function<void(zentor::BurnOptions&)>& edit) = 0;
  virtual void setForceRead(int on, int intervalMs) = 0;
  // Port settings for every panel engine (flash boot).
  virtual void setPortSettings(const zentor::PortSettings& s) = 0;
  // The line every panel engine offers in a ROM-boot connect.
  virtual void setOfferedLine(const zentor::PortSettings& line) = 0;
  virtual void setBurnList(const zentor::BinList& rows) = 0;
  // Shown by "More": refill the port lists, reset every engine's status.
  virtual void refreshAllCom() = 0;
  virtual void resetStatus() = 0;
  // Hidden by "More": every row whose engine is not idle is toggled (disconnected).
  virtual void disconnectActiveRows() = 0;
};

// A panel without engines (the main window before the panel is built, and tests).
class NullPanel : public IPanel {
 public:
  bool isAnyBusy() const override { return false; }
  void updateBurnOptions(const std::function<void(zentor::BurnOptions&)>&) override {}
  void setForceRead(int, int) override {}
  void setPortSettings(const zentor::PortSettings&) override {}
  void setOfferedLine(const zentor::PortSettings&) override {}
  void setBurnList(const zentor::BinList&) override {}
  void refreshAllCom() override {}
  void resetStatus() override {}
  void disconnectActiveRows() override {}
};

}  // namespace zgui
