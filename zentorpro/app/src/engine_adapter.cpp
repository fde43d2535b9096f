#include "zapp/engine_adapter.hpp"

#include <chrono>

#include "zapp/service_loop.hpp"
#include "zapp/std_streams.hpp"
#include "zplat/port_resolver.hpp"
#include "zentor/engine/chip_table.hpp"

namespace zapp {

std::unique_ptr<zentor::BurnCtrl> makeEngine(uint32_t chip) {
  const zentor::ChipEntry* entry = zentor::FindChip(chip);
  return entry && entry->create ? entry->create() : nullptr;
}

void applySetup(zentor::BurnCtrl& e, const EngineSetup& s, zentor::EngineSink* sink) {
  e.SetSink(sink);
  e.Run([&] {
    e.SetBurnOptions(s.options);
    e.SetBurnFile(s.burnFile);
    if (s.onlyEraseAll) e.SetOnlyEraseAll(*s.onlyEraseAll);
    if (s.onlyBurnList) e.SetOnlyBurnList(*s.onlyBurnList);
    if (zentor::ChipBurnsPackage(s.chip)) e.SetBinList(s.binList);
    else e.SetFileAt(0, s.fileAt0);
    if (zentor::ChipBurnsPackage(s.chip)) {
      // The line goes to the board in the engine's UART frame; the port opens at the engine's
      // own line and switches once the board accepts.
      e.SetOfferedLine(s.port);
      e.portSettings = s.port.withLineOf(e.portSettings);
    } else {
      e.portSettings = s.port;
    }
    e.comPort = s.comPort;
    e.BuildCommandList();
  });
}

void destroyEngine(std::unique_ptr<zentor::BurnCtrl>& engine) {
  if (!engine) return;
  engine->StopTimers();
  engine->Disconnect();
  engine.reset();
}

int exitStatus(int code) { return code & 0xFF; }

namespace {
// After a failed open: says why, when the port was not even looked for (a ports folder that
// may not be used).
void explainUnopenedPort(int comPort) {
  std::string why;
  zplat::PortResolver::resolve(comPort, &why);
  if (!why.empty()) stderrLine(why);
}

}  // namespace

bool startJob(zentor::BurnCtrl& engine) {
  engine.ClearResultFlag();
  if (!engine.OpenPort()) {
    explainUnopenedPort(engine.comPort);
    return false;
  }
  engine.StartConnecting();
  engine.AppendLogLine("Connecting, please reset device...\r\n");
  return true;
}

namespace {

// Common headless sink: notices become stderr lines, text goes to stdout unchanged.
struct HeadlessSink : zentor::EngineSink {
  bool hasOwner() const override { return true; }
  bool hasProgress() const override { return false; }
  void progressRange(uint32_t) override {}
  void progressPos(uint32_t) override {}
  bool hasStatusCell() const override { return false; }
  void statusCell(std::string_view, uint32_t, uint32_t) override {}
  void notify(zentor::Notice, std::string text) override { stderrLine(text); }
  void stdoutWrite(std::string_view bytes) override { zapp::stdoutWrite(bytes); }
};

// The job's owner: a close request ends the wait with the result the engine holds right then.
struct JobSink : HeadlessSink {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  int result = exit_code::kNoResult;
  zentor::BurnCtrl* engine = nullptr;

  void burnState(int32_t, int32_t) override {}
  // Once the job is over, tearing the engine down prints nothing more.
  void stdoutWrite(std::string_view bytes) override {
    if (!muted.load()) zapp::stdoutWrite(bytes);
  }
  std::atomic<bool> muted{false};
  void requestClose() override {
    muted = true;
    std::lock_guard<std::mutex> lock(mu);
    if (closed) return;
    closed = true;
    result = engine && engine->ResultWasSet() ? zentor::ToInt(engine->BurnResult()) : exit_code::kNoResult;
    cv.notify_all();
  }
};

struct ServiceSink : HeadlessSink {
  std::mutex mu;
  ReportFn report;
  void burnState(int32_t a, int32_t b) override {
    std::lock_guard<std::mutex> lock(mu);
    if (report) report(a, b);
  }
  void requestClose() override {}
  void detach() {
    std::lock_guard<std::mutex> lock(mu);
    report = nullptr;
  }
};

class RealServiceEngine : public ServiceEngine {
 public:
  RealServiceEngine(std::unique_ptr<zentor::BurnCtrl> e, ReportFn report) : engine_(std::move(e)) {
    sink_.report = std::move(report);
  }
  ~RealServiceEngine() override {
    sink_.detach();  // a replaced or ending engine reports nothing more
    destroyEngine(engine_);
  }
  zentor::BurnCtrl& engine() { return *engine_; }
  ServiceSink& sink() { return sink_; }
  void connect() override {
    // A failure is only reported: connecting starts anyway.
    if (!engine_->OpenPort()) explainUnopenedPort(engine_->comPort);
    engine_->StartConnecting();
  }
  void disconnect() override { engine_->Disconnect(); }

 private:
  ServiceSink sink_;  // outlives the engine (destroyed after it)
  std::unique_ptr<zentor::BurnCtrl> engine_;
};

}  // namespace

ServiceEngineFactory realServiceEngineFactory() {
  return [](const ServiceConfig& config, ReportFn report) -> std::unique_ptr<ServiceEngine> {
    PreparedService prepared = prepareService(config);
    for (const std::string& m : prepared.messages) stderrLine(m);
    const std::optional<EngineSetup>& setup = prepared.setup;
    if (!setup) return nullptr;
    // Refused before the board hears anything: connecting opens no port.
    if (prepared.refusal != 0) return refusedServiceEngine(prepared.refusal, std::move(report));
    auto engine = makeEngine(setup->chip);
    if (!engine) return nullptr;
    auto service = std::make_unique<RealServiceEngine>(std::move(engine), std::move(report));
    applySetup(service->engine(), *setup, &service->sink());
    return service;
  };
}

int runHeadlessJob(const JobOptions& options) {
  PreparedJob prepared = prepareJob(options);
  for (const std::string& m : prepared.messages) stderrLine(m);
  if (prepared.code != 0) return prepared.code;

  JobSink sink;  // declared first: it outlives the engine
  std::unique_ptr<zentor::BurnCtrl> engine = makeEngine(prepared.setup.chip);
  if (!engine) return exit_code::kNoEngine;
  sink.engine = engine.get();
  applySetup(*engine, prepared.setup, &sink);
  if (!startJob(*engine)) {
    destroyEngine(engine);
    return exit_code::kPortNotOpened;
  }

  int code;
  {
    std::unique_lock<std::mutex> lock(sink.mu);
    while (!sink.closed && !stopRequested())
      sink.cv.wait_for(lock, std::chrono::milliseconds(20));
    if (sink.closed) {
      code = sink.result;
    } else {
      // Ended by hand (a signal): the result the engine holds now, -3 when it set none.
      sink.closed = true;
      sink.muted = true;
      code = engine->ResultWasSet() ? zentor::ToInt(engine->BurnResult()) : exit_code::kNoResult;
    }
  }
  destroyEngine(engine);
  return code;
}

}  // namespace zapp
