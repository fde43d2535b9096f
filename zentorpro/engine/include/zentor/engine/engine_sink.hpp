#pragma once
// What a burn engine reports to whoever owns it, without any GUI type: the headless job and
// service modes implement it with stdout/stderr and the peer socket, tests by recording. Called
// on engine threads; an implementation must not block.
#include <cstdint>
#include <string>
#include <string_view>

namespace zentor {

// Kind of a notice (shown by an owner with a display as a message box). PortError is the
// serial layer's own report of a failed port step ("Application Error" with the error icon).
enum class Notice { Info, Warning, Error, PortError };

// Status-cell colours, 0x00BBGGRR (red in the low byte).
namespace status_colour {
constexpr std::uint32_t kWhite = 0x00FFFFFF;
constexpr std::uint32_t kBlack = 0x00000000;
constexpr std::uint32_t kPassGreen = 0x0050B000;   // RGB(0, 176, 80)
constexpr std::uint32_t kDoingYellow = 0x0045F9F5; // RGB(245, 249, 69)
constexpr std::uint32_t kFailRed = 0x000000FF;     // RGB(255, 0, 0)
constexpr std::uint32_t kLostGrey = 0x00C0C0C0;    // RGB(192, 192, 192): the port went away
}  // namespace status_colour

// The report pair's first number when it carries a result (the second is the result code).
// It shares its number with state 3: (3, kStateChange) is that state's change, as no engine
// sets result -1.
constexpr std::int32_t kResultReport = 3;
// The report pair's second number on a state change.
constexpr std::int32_t kStateChange = -1;

struct EngineSink {
  virtual ~EngineSink() = default;

  // The report pair: (state, kStateChange) on a state change, (state, KB) on progress,
  // (kResultReport, result) when a result is set.
  virtual void burnState(std::int32_t a, std::int32_t b) = 0;
  // True when there is an owner that reports and close requests go to.
  virtual bool hasOwner() const = 0;
  // Ask the owner to close: the burn it ran is over (a job ends).
  virtual void requestClose() = 0;
  virtual bool hasProgress() const = 0;
  virtual void progressRange(std::uint32_t maxKB) = 0;
  virtual void progressPos(std::uint32_t kb) = 0;
  virtual bool hasStatusCell() const = 0;
  // Word "PASS", "Doing", "Waiting", "Fail" or "" with background and text colour.
  virtual void statusCell(std::string_view word, std::uint32_t bk, std::uint32_t fg) = 0;
  // Every notice the engine raises ("No valid com", "Com%d open fail, ...", import
  // results, the port's "Application Error"). Processing continues as after "OK".
  virtual void notify(Notice kind, std::string text) = 0;
  // Bytes for standard output: echoed board text, log lines, "progress[..%]\r\n" lines.
  // Written verbatim (never used as a format string).
  virtual void stdoutWrite(std::string_view bytes) = 0;
};

// A sink that reports nothing (engine used without an owner).
struct NullEngineSink : EngineSink {
  void burnState(std::int32_t, std::int32_t) override {}
  bool hasOwner() const override { return false; }
  void requestClose() override {}
  bool hasProgress() const override { return false; }
  void progressRange(std::uint32_t) override {}
  void progressPos(std::uint32_t) override {}
  bool hasStatusCell() const override { return false; }
  void statusCell(std::string_view, std::uint32_t, std::uint32_t) override {}
  void notify(Notice, std::string) override {}
  void stdoutWrite(std::string_view) override {}
};

}  // namespace zentor
