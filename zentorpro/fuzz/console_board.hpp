#pragma once
// The console engine's side of the engine targets: a board that wakes on the boot frames, shows
// its prompt and takes the YMODEM send of the file the "burn" line announces.
//
// Scenario (first input byte, modulo the count): the file's size, one of kConsoleFileSizes,
// for a connect by the prompt; the last one is a secure connect. Options (third byte): bit 0
// flash boot (the user prompt), 1 the list runs by itself once connected, 2 the owner closes
// when done, 3 no echo. The board's banner comes in the same chunk as its prompt.
#include <string>

#include "engine_fuzz_rig.hpp"
#include "pkggen/pkg_builder.hpp"
#include "zentor/engine/qx4630_burn_ctrl.hpp"
#include "zentor/ymodem_blocks.hpp"

namespace enginefuzz {

using ConsoleRig = Rig<zentor::Qx4630BurnCtrl>;

constexpr size_t kConsoleFileSizes[] = {1, 128, 1024, 1025, 3000, 9000};
constexpr int kConsoleSecure = static_cast<int>(sizeof kConsoleFileSizes / sizeof kConsoleFileSizes[0]);
constexpr int kConsoleScenarioCount = kConsoleSecure + 1;

inline std::string ConsoleFile(int scenario) {
  const size_t size = kConsoleFileSizes[scenario % kConsoleSecure];
  const std::string name = "image" + std::to_string(size) + ".bin";
  const std::string path = Scratch::get().file(name);
  static bool written[kConsoleSecure] = {};
  if (!written[scenario % kConsoleSecure]) {
    Scratch::get().write(name, pkggen::SeededBytes(size, static_cast<uint32_t>(size)));
    written[scenario % kConsoleSecure] = true;
  }
  return path;
}

struct ConsoleBoard {
  int scenario = 0;
  uint8_t options = 0;
  bool acted = false;

  bool flashBoot() const { return options & 1; }

  void configure(zentor::Qx4630BurnCtrl& e) const {
    zentor::BurnOptions& o = e.burnOptions;
    o.bootMode = flashBoot() ? zentor::BootMode::kFlashBoot : zentor::BootMode::kRomBoot;
    o.autoBurn = options & 2;
    o.closeOwnerWhenDone = options & 4;
    o.clearLog = options & 8;
    o.secureConnect = scenario == kConsoleSecure;
    e.BuildCommandList();
    e.SetFileAt(0, ConsoleFile(scenario));
  }

  void start(ConsoleRig& r) { r.eng->StartConnecting(); }

  // Variants: the other boot mode's prompt (bit 0), only the first half of the text (bit 1),
  // and the sender's (SenderAnswer).
  Bytes answer(int state, uint8_t v) const {
    if (state != zentor::ToInt(zentor::EngineState::kConnectConsole)) return SenderAnswer(state, v);
    const bool user = flashBoot() != static_cast<bool>(v & 1);
    std::string text = std::string("\r\nboot ok\r\n") + (user ? "korbinite $ " : "korbinite # ");
    if (v & 2) text.resize(text.size() / 2 + 3);
    return Bytes(text.begin(), text.end());
  }

  // What the owner does once connected: "Send file", once.
  bool act(ConsoleRig& r) {
    if (acted) return false;
    acted = true;
    r.eng->SendNextCommand();
    return true;
  }

  bool step(ConsoleRig& r, uint8_t variant = 0, Bytes* sent = nullptr) { return StepBoard(*this, r, variant, sent); }
};

inline void ConfigureConsoleBoard(ConsoleBoard& board, const Header& h) {
  board.scenario = h.scenario % kConsoleScenarioCount;
  board.options = h.options;
}

}  // namespace enginefuzz
