#pragma once
// The download procedures as state machines behind small interfaces: the retrying exchange,
// the preamble synchronisation and the establishment data loop. The binding implements the
// interfaces over the Python frame objects and the port; the tests implement them with scripts.
#include <memory>
#include <string>

#include "dldcore/frame.hpp"
#include "mcore/log_level.hpp"

namespace dld {

using Level = mcore::Level;  // log levels shared by the module cores

// ---- one exchange with retries ----------------------------------------------------------------
struct ExchangeIo {
  virtual ~ExchangeIo() = default;
  virtual Codes codes() = 0;
  virtual bool traceCmd() = 0;  // TraceCmdFlag, read at each use
  virtual void log(Level, const std::string&) = 0;
  virtual void sleep(double seconds) = 0;
  virtual void dumpFix() = 0;
  // Attempt steps, in the order the exchange calls them.
  virtual void rspReset() = 0;
  virtual void flushInput() = 0;
  virtual void setErrCount(int n) = 0;
  virtual void updateSequence() = 0;
  virtual void send() = 0;
  virtual long long recv() = 0;
  virtual long long readFixLen() = 0;
  virtual long long check() = 0;
  virtual long long checkDone() = 0;
  virtual long long portStep() = 0;
  virtual long long cmdCommand() = 0;
  virtual long long rspCommand() = 0;
  virtual long long rspStatus() = 0;
  virtual void storeAnswer(long long rspCommand) = 0;  // Version / CurImageId / BufferLen
  virtual void advanceDownSequence() = 0;
  virtual void advanceOtherSequence() = 0;
};

long long runExchange(ExchangeIo& io);

// ---- preamble synchronisation -----------------------------------------------------------------
struct PreambleTexts {
  const char* send;
  const char* received;
  const char* brk;
  const char* success;
  const char* wrong;  // one %s: the bytes received as hex
  bool sentTraceToStdout;
};
extern const PreambleTexts kPreSyncTexts, kIdleTexts;

struct PreambleIo {
  virtual ~PreambleIo() = default;
  virtual Codes codes() = 0;
  virtual long long tracePreambleDisable() = 0;
  virtual long long traceSendData() = 0;
  virtual long long traceRspData() = 0;
  virtual void trace(const std::string&) = 0;
  virtual void traceTime() = 0;
  virtual void printLine(const std::string&) = 0;  // the host's standard output
  virtual void log(Level, const std::string&) = 0;
  virtual void write(const uint8_t* p, size_t n) = 0;
  virtual Bytes read(size_t n) = 0;
  virtual void flush() = 0;
  virtual void flushInput() = 0;
  // Read time-out: save the value found on entry, set the procedure's, put the saved one back.
  virtual void saveTimeout() = 0;
  virtual void setTimeout(double seconds) = 0;
  virtual void restoreTimeout() = 0;
  virtual void restoreTimeoutQuietly() noexcept = 0;  // while an exception is in flight
};

// Returns 0, DownloadBreakError or kPreambleNoRspErr. maxErrCount: attempts = maxErrCount + 1.
long long runPreamble(PreambleIo& io, uint32_t word, long long maxErrCount, const PreambleTexts& t);

// ---- establishment ----------------------------------------------------------------------------
struct EstablishIo {
  virtual ~EstablishIo() = default;
  virtual Codes codes() = 0;
  virtual void log(Level, const std::string&) = 0;
  virtual bool traceCmd() = 0;
  virtual void flushPort() = 0;
  virtual void updateSize(size_t) = 0;
  // Prepare Cmd/Rsp for `command` with no payload, with the remaining count (data head), or
  // with a slice of the data; then run the exchange. Returns its code.
  virtual long long exchangePlain(unsigned command) = 0;
  virtual long long exchangeDataHead() = 0;
  virtual long long exchangeData(size_t offset, size_t length) = 0;
  virtual void dumpAll() = 0;
  virtual unsigned long long curImageId() = 0;
  virtual unsigned long long bufferLen() = 0;
  virtual void setBufferLen(unsigned long long) = 0;
  virtual unsigned long long curLen() = 0;
  virtual void setCurLen(unsigned long long) = 0;
  virtual void updateRemain() = 0;
};

long long runEstablishment(EstablishIo& io, size_t dataLen, unsigned long long imageId);

}  // namespace dld
