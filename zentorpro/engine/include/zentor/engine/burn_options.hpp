#pragma once
// How an engine burns: the one value that the engine holds. The multiple-burn cells, the job and
// the service build it and hand it over whole; the main window and the panel change one field
// at a time, leaving the rest to the engine (a connect sets its own tick interval). Times are
// in ms.
#include <cstdint>

#include "zentor/engine/burn_codes.hpp"

namespace zentor {

struct BurnOptions {
  BootMode bootMode = BootMode::kRomBoot;
  bool secureConnect = false;
  KeyType keyType = KeyType::kRsa;
  EraseMode eraseMode = EraseMode::kNormal;  // frame engine: what an image command erases
  bool formal = false;                       // frame engine: the image frames' formal flag
  bool autoBurn = false;             // start the list once connected; reconnect after each end
  bool closeOwnerWhenDone = false;   // ask the owner to close at the end and on every failure
  uint32_t connectTimeout = 60000;   // the tick limit is connectTimeout / connectInterval
  uint32_t connectInterval = 10;     // between connect ticks (0 is taken as 1); a connect may
                                     // set its own
  bool clearLog = false;             // received text is not echoed
  bool noReconnect = false;          // no presence checks after the list
  bool cellMode = false;             // result -3 leaves the status cell as it is
  bool disconnectOnPortLoss = false; // a vanished port disconnects the engine and shows "Port
                                     // lost"; only a board at work gets a result (panel, cells)
  int confirmSleepTimeout = 100;     // between two presence checks; not scaled
  int confirmWaitTimeout = 200;      // a presence check may take this long; not scaled
  int nakInterval = 500;             // between NAKs of an upload; not scaled (races line time)
};

}  // namespace zentor
