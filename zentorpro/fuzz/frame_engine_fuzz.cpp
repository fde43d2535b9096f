// The frame engine on a board's bytes in every state that waits for them: connecting (reply
// frame, flash marker), the replies to each command kind, presence checks after a list, the
// YMODEM send of each image, and the export receiver. The input's layout is in
// engine_fuzz_rig.hpp, the scenarios in frame_board.hpp.
#include <cstdio>

#include "engine_fuzz_rig.hpp"
#include "frame_board.hpp"

using namespace enginefuzz;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  IgnoreSigpipe();
  FramePackage(1);
  FramePackage(2);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Header h = ReadHeader(data, size);
  FrameBoard board;
  ConfigureFrameBoard(board, h);
  FrameRig rig([&](zentor::WifiBurnCtrl& e) {
    board.configure(e);
    e.burnOptions.disconnectOnPortLoss = h.disconnectOnLoss();
  });
  if (!rig.opened) __builtin_trap();
  // An export never writes more than the board announced.
  rig.check = [](zentor::WifiBurnCtrl& e) {
    if (e.exportFile && std::ftell(e.exportFile) > static_cast<long>(e.uploadTotal)) __builtin_trap();
  };
  board.start(rig);
  Play<FrameRig>(rig, h, Pieces(data, size), [&](FrameRig& r, uint8_t v) { return board.step(r, v); });
  return 0;
}
