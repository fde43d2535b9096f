#pragma once

namespace zgui {

// What the panel and the multiple-burn window ask of the main window.
class IBurnOwner {
 public:
  virtual ~IBurnOwner() = default;
  virtual void syncBurnList() = 0;
  virtual bool exportConfig() = 0;
};

}  // namespace zgui
