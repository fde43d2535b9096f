// The console engine on a board's bytes: the wait for its prompt (a chatty board, a prompt cut
// over chunks), connected console text, and the YMODEM send of the file behind the "burn" line.
// The input's layout is in engine_fuzz_rig.hpp, the scenarios in console_board.hpp.
#include "console_board.hpp"
#include "engine_fuzz_rig.hpp"

using namespace enginefuzz;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  IgnoreSigpipe();
  zplat::PooledThread::KeepThreadsParked();  // every run's engine starts three threads
  for (int s = 0; s < kConsoleSecure; ++s) ConsoleFile(s);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Header h = ReadHeader(data, size);
  ConsoleBoard board;
  ConfigureConsoleBoard(board, h);
  ConsoleRig rig([&](zentor::Qx4630BurnCtrl& e) {
    board.configure(e);
    e.burnOptions.disconnectOnPortLoss = h.disconnectOnLoss();
  }, false);
  Play<ConsoleRig>(rig, h, Pieces(data, size), [&](ConsoleRig& r) { board.start(r); },
           [&](ConsoleRig& r, uint8_t v) { return board.step(r, v); });
  return 0;
}
