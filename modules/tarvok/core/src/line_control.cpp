#include "tarvok/line_control.hpp"

#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "mcore/thread_end.hpp"

namespace tarvok {

using mcore::Level;

namespace {

// The two lines of a port that could not be opened; the critical line carries the port
// package's error text when there is one. (LineIo and HoldIo both log them.)
template <class Io>
void log_open_failure(Io& io, const std::string* text) {
  io.log(Level::Debug, "args.ser.port :" + io.portName());
  io.log(Level::Critical, text ? "\n A fatal error occurred: " + *text : std::string("\n A fatal error occurred"));
}

// What a step threw, taken out of the handler: the host may end the thread in what follows, and
// a handler is no place for that (mcore/thread_end.hpp).
template <class Step>
std::exception_ptr failure_of(Step&& step) {
  try {
    step();
  } catch (abi::__forced_unwind&) {
    throw;  // the host ends this thread: nothing of the handler may run
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// Runs a step that opens the port: only the port package's error is turned into OpenFailed
// (after the two failure lines); anything else passes.
template <class Step>
PortResult opening_step(LineIo& io, Step&& step) {
  std::exception_ptr failure = failure_of(step);
  if (!failure) return PortResult::Ok;
  std::string text;
  if (io.classify(failure, text) != Failure::Port) std::rethrow_exception(failure);
  log_open_failure(io, &text);
  return PortResult::OpenFailed;
}

// Opens args.ser with both pins released.
PortResult open_released(LineIo& io) {
  return opening_step(io, [&] {
    io.releasePins();
    io.open();
  });
}

// Runs a pulse. An ordinary failure gives the fail line, the port closed and OpenFailed; an
// interrupt closes the port and passes.
template <class Pulse>
PortResult pulse_block(LineIo& io, const char* fail_text, Pulse&& pulse) {
  std::exception_ptr failure = failure_of(pulse);
  if (!failure) return PortResult::Ok;
  std::string text;
  if (io.classify(failure, text) == Failure::Interrupt) {
    io.closeQuietly();
    std::rethrow_exception(failure);
  }
  io.log(Level::Log, fail_text);
  io.close();
  return PortResult::OpenFailed;
}

}  // namespace

PortResult reset_normal_mode(LineIo& io) {
  if (open_released(io) != PortResult::Ok) return PortResult::OpenFailed;
  PortResult r = pulse_block(io, "ResetBoard(Normal Mod) fail", [&] {
    io.resetPin(false);
    io.bootPin(false);
    io.sleep(kNormalResetLowSeconds);
    io.resetPin(true);
    io.sleep(kBootLowAfterResetSeconds);
    io.bootPin(true);
    io.flushInput();
    io.flush();
    io.log(Level::Log, "ResetBoard(Normal Mod) finish");
  });
  if (r != PortResult::Ok) return r;
  io.close();
  io.releasePins();
  return PortResult::Ok;
}

PortResult reset_detect_mode(LineIo& io, bool stay_open) {
  if (open_released(io) != PortResult::Ok) return PortResult::OpenFailed;
  PortResult r = pulse_block(io, "ResetBoard(Reset Pin) fail", [&] {
    io.resetPin(false);
    io.sleep(kDetectResetLowSeconds);
    io.resetPin(true);
    io.flushInput();
    io.flush();
    io.log(Level::Log, "ResetBoard(Reset Pin) finish");
  });
  if (r != PortResult::Ok) return r;
  if (stay_open)
    io.log(Level::Log, "ResetBoard(Reset Pin) ser stay open");
  else
    io.close();
  io.releasePins();  // on the open port both pins are released at once
  return PortResult::Ok;
}

PortResult open_port(LineIo& io) {
  std::exception_ptr failure = failure_of([&] {
    io.releasePins();
    io.log(Level::Log, "args.ser.port :" + io.portName());
    io.open();
    io.flushInput();
    io.flush();
  });
  if (!failure) return PortResult::Ok;
  std::string text;
  switch (io.classify(failure, text)) {
    case Failure::Interrupt: std::rethrow_exception(failure);
    case Failure::Port: log_open_failure(io, &text); break;
    case Failure::Other: log_open_failure(io, nullptr); break;
  }
  return PortResult::OpenFailed;  // the port stays as the failure left it
}

std::optional<PortResult> config_agent_speed(AgentSpeedIo& io) {
  const std::int64_t speed = io.agentSpeed();
  if (speed == 0) return std::nullopt;
  io.close();
  io.replacePort();
  io.log(Level::Log, "agbaud: " + std::to_string(speed));
  return opening_step(io, [&] { io.open(); });  // no flushing here: the agent may already be talking
}

void reconfigure_cli_port(CliPortIo& io) {
  if (!io.cliMode()) return;
  if (!io.hasPortFields()) {
    io.log(Level::Error, "ReCfgPortByCli error, ser not valid ");
    return;
  }
  if (io.cliPortEmpty() || io.cliPortIsPort()) return;
  io.log(Level::Debug, "ReCfgPortByCli args.ser.port :" + io.movePort());
}

// ---- the hold --------------------------------------------------------------------------------

namespace {
std::string errno_text(int e) { return "[Errno " + std::to_string(e) + "] "; }
}  // namespace

std::unique_ptr<PortHold> PortHold::take(const std::string& path, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    error = errno_text(e) + "could not open port " + path + ": " + errno_text(e) + std::strerror(e) + ": '" + path + "'";
    return nullptr;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    error = errno_text(e) + "Could not exclusively lock port " + path + ": " + errno_text(e) + std::strerror(e);
    return nullptr;
  }
  // The first open of a serial device raises DTR and RTS, which pulls both pins low: release
  // them at once, as every later open of the command does. Not a tty (a pty): nothing to do.
  int lines = TIOCM_DTR | TIOCM_RTS;
  (void)::ioctl(fd, TIOCMBIC, &lines);
  return std::unique_ptr<PortHold>(new PortHold(fd));
}

PortHold::~PortHold() { ::close(fd_); }

PortResult hold_port(HoldIo& io) {
  std::string error;
  if (io.takeHold(error)) return PortResult::Ok;
  log_open_failure(io, &error);
  return PortResult::OpenFailed;
}

}  // namespace tarvok
