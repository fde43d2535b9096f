#pragma once
// The service's request handling, free of sockets and of real engines: one FIFO holds the
// peer's requests and the engine's reports in arrival order; it is drained on one thread, which
// is also the only thread that writes to the peer.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "zapp/peer_codec.hpp"

namespace zapp {

// A configured engine as the service sees it. Destruction stops its timers, disconnects and
// joins its threads.
class ServiceEngine {
 public:
  virtual ~ServiceEngine() = default;
  virtual void connect() = 0;     // open the port (failure only reported) and start connecting
  virtual void disconnect() = 0;
};

// Called from any thread with an engine report (state, value).
using ReportFn = std::function<void(int32_t, int32_t)>;
// Builds and configures an engine for the request; null when the chip has none.
using ServiceEngineFactory =
    std::function<std::unique_ptr<ServiceEngine>(const ServiceConfig&, ReportFn)>;
// An engine for a configuration whose images cannot be sent: connecting opens no port and
// reports the result at once (state 3 with `result`), disconnecting reports idle (state 0).
std::unique_ptr<ServiceEngine> refusedServiceEngine(int32_t result, ReportFn report);

// Sends one encoded record to the peer; false when the link can take no more.
using PeerSendFn = std::function<bool(std::vector<uint8_t>)>;

class ServiceCore {
 public:
  ServiceCore(uint32_t ownHandle, ServiceEngineFactory factory, PeerSendFn send);
  ~ServiceCore();

  // Thread-safe producers.
  void postRequest(PeerRecord request);
  void postReport(int32_t state, int32_t value);
  // Wakes the loop (called after a post); set by the loop owner.
  void setWakeup(std::function<void()> wake);

  void sendHello();
  // Handles everything queued so far, on the calling (loop) thread.
  void drain();
  // The exit request was answered, or the link failed.
  bool finished() const { return finished_; }
  void markFailed();
  // Destroys the engine (joins its threads).
  void shutdown();
  bool hasEngine() const { return engine_ != nullptr; }

 private:
  struct Item {
    bool isReport = false;
    PeerRecord request;
    int32_t state = 0, value = 0;
  };
  // Queue an item and wake the loop.
  void enqueue(Item item);
  void dispatch(const PeerRecord& r);
  void reply(uint32_t wparam, uint32_t tag, uint32_t type);
  void send(std::vector<uint8_t> bytes);

  const uint32_t handle_;
  ServiceEngineFactory factory_;
  PeerSendFn send_;
  std::unique_ptr<ServiceEngine> engine_;
  bool finished_ = false;

  std::mutex mu_;
  std::deque<Item> queue_;
  std::function<void()> wake_;
};

}  // namespace zapp
