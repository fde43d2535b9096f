#pragma once
// The engine state numbers the windows look at, and which of them count as busy. Kept in one
// place so that the windows follow the engine's own state names when they change.
namespace zgui {

namespace engine_state {
constexpr int kIdle = 0;
constexpr int kConnectingRom = 2;    // connect ticks running
constexpr int kConnectingFlash = 3;  // flash marker awaited
constexpr int kConnected = 7;        // first state in which plain bytes reach the loader
constexpr int kAfterBurn = 8;        // list done, watching the board
constexpr int kBurning = 9;          // image command answered, transfer pending
}  // namespace engine_state

// Busy ranges: the main window counts states up to 25 (single commands included), the
// eight-port panel up to 22.
constexpr int kMainBusyUpper = 25;
constexpr int kPanelBusyUpper = 22;

// States 1-6 (connecting) and 9..upper (burning, commands) are busy; 0, 7 and 8 are idle.
constexpr bool isBusyState(int state, int upper) {
  return (state >= 1 && state <= 6) || (state >= 9 && state <= upper);
}

}  // namespace zgui
