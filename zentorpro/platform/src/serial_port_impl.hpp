#pragma once
// The inside of a SerialPort: the descriptor, the reader thread, the locks and the read buffer.
// Shared by the port's sources only.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zplat/pooled_thread.hpp"

#include "zplat/serial_port.hpp"

namespace zplat {

struct SerialPort::Impl {
  using Clock = std::chrono::steady_clock;

  // Bytes one pass of the reader takes from the device before it asks the gate again.
  static constexpr size_t kMaxReadPerPass = 4 * kReadBufferSize;

  // Outcome of Configure, handed to the callbacks once no lock is held.
  struct ConfigureReport {
    std::vector<std::string> warnings;
    std::string step;  // the failing step, empty when none failed
    int err = 0;
    void Fail(const char* failedStep, int error) {
      step = failedStep;
      err = error;
    }
  };

  Impl();
  ~Impl();

  // Holds newFd, the device at devicePath ("" for a descriptor handed in), with nothing gathered.
  void Take(int newFd, std::string devicePath);
  void StartReader();
  // polling: read every interval ms; else wait on poll().
  void ReaderLoop(bool polling, int interval);
  // false: the device is gone (err set).
  bool ReadAvailable(std::vector<std::vector<uint8_t>>& out, Clock::time_point& lastArrival, int& err);
  void ReportError(const std::string& step, int err);
  bool GateOpen() const;
  void Warn(const std::string& text);
  // Sets the line fields of settings; `when` is tcsetattr's TCSANOW or TCSADRAIN.
  void Configure(const zentor::PortSettings& settings, int when, ConfigureReport& report);
  void Deliver(const ConfigureReport& report);
  // Waits until the output queue (TIOCOUTQ) is empty; false when it is still not after twice
  // its line time plus a second.
  bool WaitOutputDrained();
  // Stops and joins the reader, closes the descriptor.
  void Close();
  // Wakes the reader's wait (Close, ResumeReading).
  void Wake();

  ChunkCallback onChunk;
  PortErrorCallback onError;
  PortWarningCallback onWarning;
  PortGoneCallback onGone;
  ReadGate gate;

  mutable std::mutex mu;  // descriptor and read buffer
  std::mutex writeMu;     // one writer at a time, so sends stay whole and in order
  int fd = -1;
  int wakeFd = -1;        // eventfd: Close and ResumeReading wake the reader at once
  PooledThread reader;
  std::atomic<bool> running{false};
  std::atomic<bool> stop{false};
  std::atomic<int> threshold{30};
  SerialPortConfig cfg;
  std::string path;
  std::vector<uint8_t> readBuf;
  size_t gathered = 0;
};

}  // namespace zplat
