// The frame engine on a board's bytes in every state that waits for them: connecting (reply
// frame, flash marker), the replies to each command kind, presence checks after a list, the
// YMODEM send of each image, and the export receiver. The input's layout is in
// engine_fuzz_rig.hpp, the scenarios in frame_board.hpp.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine_fuzz_rig.hpp"
#include "frame_board.hpp"

using namespace enginefuzz;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  IgnoreSigpipe();
  zplat::PooledThread::KeepThreadsParked();  // every run's engine starts three threads
  FramePackage(1);
  FramePackage(2);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Header h = ReadHeader(data, size);
  FrameBoard board;
  ConfigureFrameBoard(board, h);
  {
    FrameRig rig([&](zentor::WifiBurnCtrl& e) {
      board.configure(e);
      e.burnOptions.disconnectOnPortLoss = h.disconnectOnLoss();
    }, false);
    int passesSeen = 0;
    rig.check = [&](zentor::WifiBurnCtrl& e) {
      // An export never writes more than the board announced.
      struct stat st {};
      if (e.exportFile.active() && (::fstat(e.exportFile.fd(), &st) != 0 || st.st_size > static_cast<off_t>(e.uploadTotal)))
        __builtin_trap();
      // A pass of an export carries exactly the bytes the board sent, whole and in order (unless
      // bytes of the input itself stood in for the board's once the export began).
      if (rig.sink.passes == passesSeen) return;
      passesSeen = rig.sink.passes;
      if (board.rawAtExport < 0 || rig.rawPieces != board.rawAtExport) return;
      std::ifstream in(Scratch::get().file("export.bin"), std::ios::binary);
      const Bytes got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (got != board.exportData) __builtin_trap();
    };
    Play<FrameRig>(rig, h, Pieces(data, size), [&](FrameRig& r) { board.start(r); },
           [&](FrameRig& r, uint8_t v) { return board.step(r, v); });
  }
  // However the export ended, its temporary file went with it (a run that asked for no export
  // makes none, and the runs before it left none).
  if (board.rawAtExport < 0) return 0;
  for (const auto& entry : std::filesystem::directory_iterator(Scratch::get().dir()))
    if (entry.path().filename().string().rfind(".export.bin.", 0) == 0) __builtin_trap();
  return 0;
}
