#pragma once
// The download of one piece as the manager's entries run it: the idle preamble, then the
// establishment, and what follows an interrupt (Ctrl-C) of either: a break code, or a disconnect
// that tells the target the test has ended. The host runs each step through its own methods (a
// host's override acts) and keeps each step's value as it returned it; a procedure answers which
// of those values its caller gets back.
#include <string>

#include "mcore/log_level.hpp"

namespace dld {

using Level = mcore::Level;

// The value a procedure hands back: the value of the step named, as the host returned it, or the
// host's DownloadBreakError.
enum class Answer { Idle, Establish, Except, Exchange, Break };

struct DownloadIo {
  virtual ~DownloadIo() = default;
  virtual void log(Level, const std::string&) = 0;
  // Called while an exception is being handled: whether it is the host's interrupt (Ctrl-C).
  // Any other exception goes on to the caller unchanged.
  virtual bool interrupted() = 0;
  // The steps: DLDIdleProcess(ser), DLDEstablishProcess(ser, Data, ImageId) and
  // DLDEstablishExceptProcess(ser, Data, ImageId). Each returns whether its value is true (a
  // failure code); the host keeps the value.
  virtual bool idle() = 0;
  virtual bool establish() = 0;
  virtual void establishExcept() = 0;
  // Hex texts for the failure lines: the caller's image identifier and a step's value.
  virtual std::string imageIdHex() = 0;
  virtual std::string valueHex(Answer) = 0;
};

// Download: the idle preamble, then the establishment. An interrupt of the preamble ends with the
// break code and sends nothing more; one of the establishment runs the establishment exception.
Answer download(DownloadIo& io);
// DownloadVagueEst: the establishment alone (the target already listens), interrupted as above.
Answer downloadVagueEst(DownloadIo& io);
// DetectTrySync: the preamble alone (the caller has put the port in first-stage mode); an
// interrupt ends with the break code.
Answer detectTrySync(DownloadIo& io);

// ---- the establishment exception --------------------------------------------------------------
struct ExceptIo {
  virtual ~ExceptIo() = default;
  virtual void log(Level, const std::string&) = 0;
  virtual void sleep(double seconds) = 0;  // the host scales the pause
  virtual void flushInput() = 0;
  virtual void flush() = 0;
  // MsgProcess of a disconnect on fresh frame objects; whether its value is true. The host keeps
  // the value.
  virtual bool exchangeDisconnect() = 0;
  virtual void dumpAll() = 0;
};

// DLDEstablishExceptProcess: after a pause, the disconnect that ends the test on the target.
// Answer::Exchange (dumped) when the disconnect fails, else Answer::Break.
Answer establishExcept(ExceptIo& io);

}  // namespace dld
