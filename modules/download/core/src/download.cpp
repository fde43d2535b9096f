#include "dldcore/download.hpp"

#include "dldcore/frame.hpp"
#include "mcore/thread_end.hpp"

namespace dld {

Answer download(DownloadIo& io) {
  bool failed = false, broken = false;
  try {
    failed = io.idle();
  } catch (abi::__forced_unwind&) {
    throw;  // the host ends this thread: nothing of the handler may run
  } catch (...) {
    if (!io.interrupted()) throw;
    broken = true;  // the line follows out of the handler (mcore/thread_end.hpp)
  }
  if (broken) {
    io.log(Level::Error, "Download->DLDIdleProcess DownloadBreak, ImageId=0x" + io.imageIdHex());
    return Answer::Break;
  }
  if (failed) {
    io.log(Level::Error, "Download->DLDIdleProcess failed, ImageId=0x" + io.imageIdHex() +
                             ", ret=0x" + io.valueHex(Answer::Idle));
    return Answer::Idle;
  }
  // An interrupt anywhere in the establishment, its failure line included, ends the test on the
  // target with a disconnect.
  try {
    if (io.establish())
      io.log(Level::Error, "Download->DLDEstablishProcsss failed, ImageId=0x" + io.imageIdHex() +
                               ", ret=0x" + io.valueHex(Answer::Establish));
    return Answer::Establish;
  } catch (abi::__forced_unwind&) {
    throw;  // the host ends this thread: nothing of the handler may run
  } catch (...) {
    if (!io.interrupted()) throw;
  }
  io.establishExcept();
  return Answer::Except;
}

Answer downloadVagueEst(DownloadIo& io) {
  try {
    io.log(Level::Log, "Download->DownloadVagueEst start");
    if (io.establish())
      io.log(Level::Error, "Download->DownloadVagueEst failed, ImageId=0x" + io.imageIdHex() +
                               ", ret=0x" + io.valueHex(Answer::Establish));
    io.log(Level::Log, "Download->DownloadVagueEst end");
    return Answer::Establish;
  } catch (abi::__forced_unwind&) {
    throw;  // the host ends this thread: nothing of the handler may run
  } catch (...) {
    if (!io.interrupted()) throw;
  }
  io.establishExcept();
  return Answer::Except;
}

Answer detectTrySync(DownloadIo& io) {
  try {
    if (io.idle()) io.log(Level::Error, "Download->DetectSync failed");
    return Answer::Idle;
  } catch (abi::__forced_unwind&) {
    throw;  // the host ends this thread: nothing of the handler may run
  } catch (...) {
    if (!io.interrupted()) throw;
  }
  io.log(Level::Error, "Download->DetectSync DownloadBreak");
  return Answer::Break;
}

Answer establishExcept(ExceptIo& io) {
  io.sleep(kExceptProcessPause);
  io.flushInput();
  io.flush();
  io.log(Level::Log, "DLDEstablishProcess:Sending disconnect for test start");
  if (io.exchangeDisconnect()) {
    io.dumpAll();
    return Answer::Exchange;
  }
  io.log(Level::Log, "DLDEstablishProcess:Sending disconnect for test end");
  return Answer::Break;
}

}  // namespace dld
