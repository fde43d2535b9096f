#pragma once
// The line control of one production line, free of Python: the port's exclusive hold, the two pin
// reset sequences, the port opening, the move to the agent's speed and the command-line port.
// The reset decision and the external reset command are in reset.hpp.
//
// Wiring: the reset pin is on DTR and the boot pin on RTS, both inverted, so releasing both
// lines (DTR and RTS 0) leaves both pins high. Every pause is one of the named constants below,
// passed unscaled to LineIo::sleep; the host scales it by ZENTOR_TIME_SCALE.
#include <exception>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "mcore/log_level.hpp"

namespace tarvok {

// Normal mode: the reset pin is held low this long (with the boot pin low), long enough for the
// board's reset supervisor to see it.
constexpr double kNormalResetLowSeconds = 0.5;
// Normal mode: the boot pin stays low this long after the reset pin is released, so that the
// boot code samples it low and waits for a download.
constexpr double kBootLowAfterResetSeconds = 0.5;
// Detect mode: the reset pin's pulse; the boot pin is not driven, the board boots normally.
constexpr double kDetectResetLowSeconds = 0.1;

// Where a host failure came from, as the line control tells them apart: the port package's own
// error (its text is logged), any other ordinary error, or an interrupt (Ctrl-C, exit) that must
// reach the caller whatever the step.
enum class Failure { Port, Other, Interrupt };

// What the line control asks of the host: the line's log, the command's port object (args.ser),
// the line control's own pin methods on the port it was handed, and pauses.
class LineIo {
 public:
  virtual ~LineIo() = default;
  virtual void log(mcore::Level level, const std::string& text) = 0;
  virtual std::string portName() = 0;  // args.ser.port as text, for the failure lines
  virtual void releasePins() = 0;      // args.ser.dtr = 0, then args.ser.rts = 0
  virtual void open() = 0;
  virtual void close() = 0;
  // Closes the port on the way out of an interrupted pulse; a failure here must not replace the
  // interrupt.
  virtual void closeQuietly() = 0;
  virtual void flushInput() = 0;  // drop what was received before
  virtual void flush() = 0;       // wait until the output is sent
  virtual void resetPin(bool high) = 0;
  virtual void bootPin(bool high) = 0;
  virtual void sleep(double seconds) = 0;
  // Sorts the failure in flight; for Failure::Port, `text` is the error's text.
  virtual Failure classify(std::exception_ptr error, std::string& text) = 0;
};

// A reset sequence, the port opening or the hold either went through or ended with the port not
// usable (the host's ComOpenFailErr).
enum class PortResult { Ok, OpenFailed };

// Normal-mode reset: open with both pins released; reset and boot low; the reset released after
// kNormalResetLowSeconds; the boot pin released kBootLowAfterResetSeconds later; buffers emptied;
// closed; pins released. A port that cannot be opened ends it before any pin moves.
PortResult reset_normal_mode(LineIo& io);

// Detect-mode reset: as above with only the reset pin pulsed for kDetectResetLowSeconds; with
// stay_open the port stays open (pins released) for the operation that follows.
PortResult reset_detect_mode(LineIo& io, bool stay_open);

// The port opening of a line operation: pins released, opened, buffers emptied. Every ordinary
// failure becomes OpenFailed after its two log lines; an interrupt passes.
PortResult open_port(LineIo& io);

// The move to the agent boot's speed: the old port object closed and replaced by a new one at
// `agent_speed` (made closed by the host), then opened. Only the port package's error while
// opening becomes OpenFailed. No result when the speed is 0 (the port is left alone).
class AgentSpeedIo : public LineIo {
 public:
  virtual std::int64_t agentSpeed() = 0;  // args.agbaud
  virtual void replacePort() = 0;         // args.ser = a new, closed port at args.agbaud
};
std::optional<PortResult> config_agent_speed(AgentSpeedIo& io);

// The port named for the command line (-p) in place of the configured one.
class CliPortIo {
 public:
  virtual ~CliPortIo() = default;
  virtual void log(mcore::Level level, const std::string& text) = 0;
  virtual bool cliMode() = 0;         // args has cli_flag and it equals 1
  virtual bool hasPortFields() = 0;   // args has ser and cli_port
  virtual bool cliPortEmpty() = 0;    // cli_port == ""
  virtual bool cliPortIsPort() = 0;   // cli_port == args.port
  virtual std::string movePort() = 0; // args.ser.port = args.port = cli_port; the new name
};
void reconfigure_cli_port(CliPortIo& io);

// ---- the port's exclusive hold --------------------------------------------------------------
//
// A line command holds its port from before the board is reset until the command ends: an
// exclusive flock on the device, the lock pyserial's exclusive open takes, so that a second
// command (another line of this process, or another process) on the same port is refused before
// it resets the board or drives its pins. Ports the command opens meanwhile do not lock again.

class PortHold {
 public:
  // Opens the device and locks it. On failure returns null and sets `error` in the words of the
  // port package ("[Errno 11] Could not exclusively lock port ...", "[Errno 2] could not open
  // port ...").
  static std::unique_ptr<PortHold> take(const std::string& path, std::string& error);
  ~PortHold();
  PortHold(const PortHold&) = delete;
  PortHold& operator=(const PortHold&) = delete;

 private:
  explicit PortHold(int fd) : fd_(fd) {}
  int fd_;
};

class HoldIo {
 public:
  virtual ~HoldIo() = default;
  virtual void log(mcore::Level level, const std::string& text) = 0;
  virtual std::string portName() = 0;
  // Takes the hold on the command's port and keeps it for the command; false with the error's
  // text when the port is missing or held elsewhere.
  virtual bool takeHold(std::string& error) = 0;
};

// Takes the hold; a port that cannot be held gives OpenFailed after the port opening's two
// failure lines, before anything touches the board.
PortResult hold_port(HoldIo& io);

}  // namespace tarvok
