#pragma once
// The far end of a serial line in tests: one thread reads continuously (a pseudo-terminal holds
// only about 4 KiB unread) and keeps every byte that arrived; writes can be paced at 10 bits per
// byte of a chosen rate.
#include <termios.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ztest {

using Clock = std::chrono::steady_clock;

class FdPeer {
 public:
  virtual ~FdPeer();
  FdPeer(const FdPeer&) = delete;
  FdPeer& operator=(const FdPeer&) = delete;

  int fd() const { return fd_; }

  // Writes all bytes (blocking); with pacedBaud > 0 one byte every 10 / pacedBaud seconds.
  // Returns false when the descriptor failed.
  bool write(const std::vector<uint8_t>& bytes, uint32_t pacedBaud = 0);
  bool write(const std::string& text) { return write(std::vector<uint8_t>(text.begin(), text.end())); }

  std::vector<uint8_t> received() const;
  size_t receivedCount() const;
  // Waits until at least n bytes have arrived in total.
  bool waitForBytes(size_t n, std::chrono::milliseconds timeout) const;

  // Slow reader: at most maxPerRead bytes per read, then a pause. 0 = read all, no pause.
  void setReadPacing(size_t maxPerRead, std::chrono::microseconds pause);
  void pauseReading(bool paused);

  // Stops the reader and closes the descriptor (the far end sees the line go away).
  void close();

 protected:
  FdPeer() = default;
  void start(int fd);

 private:
  void readLoop();
  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> paused_{false};
  std::atomic<size_t> maxPerRead_{0};
  std::atomic<long long> pauseUs_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<uint8_t> received_;
};

// openpty pair; the master is set raw first, so the slave is raw before any port opens it.
class PtyPeer : public FdPeer {
 public:
  PtyPeer();
  ~PtyPeer() override;
  const std::string& slavePath() const { return slavePath_; }
  // The slave's settings as seen through the master (speed, CSTOPB, CRTSCTS; not PARENB).
  termios slaveTermios() const;
  // The slave's rate, BOTHER rates included.
  uint32_t slaveSpeed() const;

 private:
  std::string slavePath_;
  int slaveKeep_ = -1;  // keeps the slave side alive until a port opens it
};

// socketpair: the peer keeps one end; takePortEnd() hands the other to SerialPort::OpenDescriptor.
// Unlike a pseudo-terminal it can hold far more than 4 KiB queued.
class SocketPeer : public FdPeer {
 public:
  explicit SocketPeer(int bufferBytes = 0);
  ~SocketPeer() override;
  int takePortEnd();

 private:
  int portEnd_ = -1;
};

}  // namespace ztest
