#pragma once
// A COM port on Linux: termios on the device COM<n> resolves to, opened exclusively, one reader
// thread that gathers incoming bytes and hands them over in chunks, and synchronous writes that
// are complete and in order.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zentor/port_settings.hpp"

namespace zplat {

// What Open needs: which port, its settings, and how the port hands bytes over.
struct SerialPortConfig {
  int portNumber = 0;                // the n of COM<n>
  zentor::PortSettings settings;     // forceRead: read every forceReadTime ms; else wait on poll()
                                     // (an interval of 0 is taken as 1)
  uint32_t writeBufferSize = 2000;   // 0 makes Open fail; senders refuse longer data
  int deliveryThreshold = 30;        // a chunk is delivered once more than this many bytes gathered
};

// Chunk of received bytes; ownership moves with the vector.
using ChunkCallback = std::function<void(std::vector<uint8_t>&&)>;
// A failing step ("GetCommState()", "BuildCommDCB()", "SetCommState()"; "WriteFile()" for bytes
// that could not be queued, "ReadFile()" when the device went away), its errno and the port
// number. Called on the thread that opened or wrote, or on the reader thread.
using PortErrorCallback = std::function<void(const std::string& step, int err, int portNumber)>;
// Settings the line cannot express exactly (logged, not fatal).
using PortWarningCallback = std::function<void(const std::string& text)>;
// The device went away (the reader ends after "ReadFile()" was reported): its errno.
using PortGoneCallback = std::function<void(int err)>;
// Whether the receiver takes more bytes now. While it says no the reader reads nothing: the
// kernel's buffer fills and the line's flow control holds the sender back.
using ReadGate = std::function<bool()>;

// "WARNING:  %s Failed with the following error: \n%d\nPort: %d\n"
std::string FormatPortError(const std::string& step, int err, int portNumber);

class SerialPort {
 public:
  static constexpr size_t kReadBufferSize = 10240;

  SerialPort();
  ~SerialPort();  // Close()
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Set before Open; they are called on the reader thread.
  void SetChunkCallback(ChunkCallback cb);
  void SetErrorCallback(PortErrorCallback cb);
  void SetWarningCallback(PortWarningCallback cb);
  void SetGoneCallback(PortGoneCallback cb);
  void SetReadGate(ReadGate gate);
  // The receiver has room again: the reader asks the gate at once. Safe from any thread.
  void ResumeReading();

  // 1 when the port opened (the reader thread then runs), 0 otherwise (missing, busy, COM0,
  // writeBufferSize 0). A configuration step that fails is reported through the error callback
  // and the port still counts as open. An earlier opening is closed first.
  int Open(const SerialPortConfig& cfg);
  // Runs the port over a descriptor that is already open (a socketpair end in tests and
  // benchmarks); no termios, no lock. Takes ownership of fd. 1, or 0 (fd closed).
  int OpenDescriptor(int fd, const SerialPortConfig& cfg);
  // Stops and joins the reader, closes the descriptor; the gathered bytes are dropped.
  void Close();

  bool IsOpen() const;   // a descriptor is held
  bool Running() const;  // the reader runs (writes are accepted)

  // Queues all bytes in order; does not wait for them to leave the line. Dropped (false) when
  // the reader does not run. Bytes not queued within 2 x line time + 1 s are dropped after an
  // error callback ("WriteFile()"). Safe from any thread.
  bool Write(const uint8_t* data, size_t length);
  bool Write(const std::vector<uint8_t>& bytes) { return Write(bytes.data(), bytes.size()); }

  // The line of `settings` (baud, parity, data bits, stop bits, flow) on the open port; the
  // reader keeps its read fields. Bytes already queued leave at the old settings first
  // (TCSADRAIN, bounded by the write deadline; past it, a warning and the settings at once).
  // Failing steps are reported as in Open. false when not open.
  bool Reconfigure(const zentor::PortSettings& settings);

  // Whether the open line can run at baud (the tolerance of SetCustomSpeed). Standard rates
  // can; another rate is tried on the line and the line's settings are put back at once. A
  // descriptor that is no terminal has no rate to refuse. false when not open or for 0.
  bool CanRun(uint32_t baud) const;

  // Read by the reader at each pass; clamped to 0..10239.
  void SetDeliveryThreshold(int threshold);
  int DeliveryThreshold() const;

  // Bytes still queued for output (TIOCOUTQ; 0 on a pseudo-terminal or when closed).
  size_t OutputPending() const;

  const std::string& DevicePath() const;

 private:
  struct Impl;  // descriptor, reader thread, locks and buffers (serial_port_impl.hpp)
  std::unique_ptr<Impl> impl_;
};

}  // namespace zplat
