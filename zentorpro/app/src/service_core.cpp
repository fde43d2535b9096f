/*
 * Runs the service side of the peer protocol on the loop's thread, while engine reports can be
 * posted from any thread. Requests and reports go into one mutex-guarded queue, and each post
 * calls the wakeup callback. drain, run on the loop thread, sends each report as a state record
 * and dispatches each request to the current engine, replying to it. Once finished_ is set by
 * exit, by a failed send or by markFailed, nothing more is sent or drained.
 */
#include "zapp/service_core.hpp"

#include "zentor/engine/engine_sink.hpp"
#include "zentor/engine/engine_state.hpp"

namespace zapp {

namespace {
// Takes the engine's place when a configuration is refused: connect reports the refusal result and
// disconnect reports the idle state.
class RefusedServiceEngine : public ServiceEngine {
 public:
  RefusedServiceEngine(int32_t result, ReportFn report) : result_(result), report_(std::move(report)) {}
  void connect() override { report_(zentor::kResultReport, result_); }
  void disconnect() override {
    report_(zentor::ToInt(zentor::EngineState::kIdle), zentor::kStateChange);
  }

 private:
  int32_t result_;
  ReportFn report_;
};
}  // namespace

std::unique_ptr<ServiceEngine> refusedServiceEngine(int32_t result, ReportFn report) {
  return std::make_unique<RefusedServiceEngine>(result, std::move(report));
}

ServiceCore::ServiceCore(uint32_t ownHandle, ServiceEngineFactory factory, PeerSendFn send)
    : handle_(ownHandle), factory_(std::move(factory)), send_(std::move(send)) {}

ServiceCore::~ServiceCore() { shutdown(); }

void ServiceCore::setWakeup(std::function<void()> wake) {
  std::lock_guard<std::mutex> lock(mu_);
  wake_ = std::move(wake);
}

void ServiceCore::enqueue(Item item) {
  std::function<void()> wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(item));
    // The callback is copied under the lock and called outside it, so a slow wakeup does not block
    // other posters.
    wake = wake_;
  }
  if (wake) wake();
}

void ServiceCore::postRequest(PeerRecord request) {
  Item it;
  it.request = std::move(request);
  enqueue(std::move(it));
}

void ServiceCore::postReport(int32_t state, int32_t value) {
  Item it;
  it.isReport = true;
  it.state = state;
  it.value = value;
  enqueue(std::move(it));
}

void ServiceCore::send(std::vector<uint8_t> bytes) {
  if (finished_) return;
  if (!send_(std::move(bytes))) markFailed();
}

// Disconnecting the engine lets it wind down once the peer can no longer be reached.
void ServiceCore::markFailed() {
  if (finished_) return;
  finished_ = true;
  if (engine_) engine_->disconnect();
}

void ServiceCore::sendHello() { send(encodeRecord(kHelloWparam, 0, kHello, u32Payload(handle_))); }

void ServiceCore::reply(uint32_t wparam, uint32_t tag, uint32_t type) {
  send(encodeRecord(wparam, tag, type, u32Payload(0)));
}

void ServiceCore::drain() {
  for (;;) {
    Item it;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Items still queued when finished_ is set are discarded later by shutdown.
      if (queue_.empty() || finished_) return;
      it = std::move(queue_.front());
      queue_.pop_front();
    }
    if (it.isReport) send(encodeRecord(0, 0, kState, statePayload(it.state, it.value)));
    else dispatch(it.request);
  }
}

void ServiceCore::dispatch(const PeerRecord& r) {
  switch (r.type) {
    case kConfigure: {
      engine_.reset();  // the old engine is stopped and joined before the new one exists
      const ServiceConfig config = parseServiceConfig(r.payload);
      // Reports from the new engine are queued rather than sent directly, so they reach the peer
      // from drain, in order with the replies.
      engine_ = factory_(config, [this](int32_t a, int32_t b) { postReport(a, b); });
      if (!engine_) return;  // chip without engine: no reply
      reply(0, r.tag, kConfigure);
      return;
    }
    case kConnect:
      if (engine_) engine_->connect();
      reply(0, r.tag, kConnect);
      return;
    case kDisconnect:
      if (engine_) engine_->disconnect();
      // Disconnect and exit replies carry the service's handle as wparam; configure and connect
      // replies carry 0.
      reply(handle_, r.tag, kDisconnect);
      return;
    case kExit:
      reply(handle_, r.tag, kExit);
      // Set only after the reply has been handed to send, so the reply still goes out; the loop
      // stops on its next check.
      finished_ = true;
      return;
    default:
      return;
  }
}

void ServiceCore::shutdown() {
  // The engine is destroyed before the queue is cleared, so any reports it posts while stopping
  // are dropped too.
  engine_.reset();
  std::lock_guard<std::mutex> lock(mu_);
  queue_.clear();
}

}  // namespace zapp
