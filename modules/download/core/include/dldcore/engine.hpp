#pragma once
// The download procedures as state machines behind small interfaces: the response reader, the
// retrying exchange, the preamble synchronisation, the establishment data loop and the two image
// downloads. The binding implements the interfaces over the Python objects and the port; the
// tests implement them with scripts.
#include <memory>
#include <string>

#include "dldcore/frame.hpp"
#include "mcore/log_level.hpp"
#include "mcore/port.hpp"

namespace dld {

using Level = mcore::Level;  // log levels shared by the module cores

// ---- one response ------------------------------------------------------------------------------
struct ResponseIo {
  virtual ~ResponseIo() = default;
  virtual Codes codes() = 0;
  virtual void log(Level, const std::string&) = 0;
  virtual bool traceCmd() = 0;  // TraceCmdFlag
  virtual mcore::Port& port() = 0;
  virtual bool crcMode() = 0;  // the port's step is not 0: a check sequence follows the data
  virtual void setReadFixLen(size_t) = 0;
  virtual void unpackFix(const uint8_t fix[6]) = 0;
  virtual void setFcs(uint32_t) = 0;
  virtual void setData(const mcore::Chunk&) = 0;  // keeps the port's own object
  virtual void logFrame() = 0;  // the response's bytes as hex
};

// Reads one response: the fixed part, the data its length byte announces and, in CRC mode, the
// check sequence. Returns 0, UartReadWriteTimeOutErr, or DownloadBreakError for a global reset.
long long readResponse(ResponseIo& io);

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
  // The port, whose read time-out the preamble sets and puts back on every way out.
  virtual mcore::Port& port() = 0;
};

// The preamble's read time-outs scale with the test time base, with a floor that keeps a loaded
// machine's echo inside the window.
double preambleTimeout(double seconds);

// Returns 0, DownloadBreakError or kPreambleNoRspErr. maxErrCount: attempts = maxErrCount + 1.
long long runPreamble(PreambleIo& io, uint32_t word, long long maxErrCount, const PreambleTexts& t);

// DLDPreSync: the CRC-mode word, with attempts of its own.
constexpr long long kPreSyncMaxErrCount = 6;
long long runPreSync(PreambleIo& io);
// DLDIdleProcess: the word of the port's mode (first stage or CRC), with the line's attempts.
long long runIdleProcess(PreambleIo& io, bool firstStage, long long maxErrCount);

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

// ---- whole images ------------------------------------------------------------------------------
// The identifier an image part is established under: the module's TIMIDENTIFIER or OBMIDENTIFIER,
// or the one the caller gave.
enum class ImageId { Tim, Obm, Caller };

struct ImageIo {
  virtual ~ImageIo() = default;
  virtual void log(Level, const std::string&) = 0;
  virtual void sleep(double seconds) = 0;  // the host scales the pause
  virtual long long imageSizeErr() = 0;
  virtual void holdData() = 0;  // takes hold of the image's bytes, once its size is known to be fit
  // UpdateBootVagEstPara, then whether GetBootVagEstPara asks for the vague establishment, and
  // its value as text for the log.
  virtual bool vagueEstablishment() = 0;
  virtual std::string vagueEstablishmentText() = 0;
  // Download (or DownloadVagueEst) of the image bytes [from, from + length), clamped to the data
  // the image holds. Returns the result code.
  virtual long long download(long long from, long long length, ImageId id, bool vague) = 0;
  // The image's record: DLDStart, DLDFail, DLDProcSize, DLDSuccess, and the percent line.
  virtual void setStart() = 0;
  virtual void setFail(long long code) = 0;
  virtual void setProcSize(long long done) = 0;
  virtual void setSuccess() = 0;
  virtual void showPercent(long long remain) = 0;
};

// First-stage mode: the head under TIMIDENTIFIER (vaguely established when the line asks), then
// the body in one piece under OBMIDENTIFIER.
long long tryDownload(ImageIo& io, long long size, long long hdsize);
// CRC mode: the head under TIMIDENTIFIER, then the body in 64 KB parts under the caller's
// identifier, with a pause and a progress line after each part.
long long tryDownloadForm(ImageIo& io, long long size, long long hdsize);

}  // namespace dld
