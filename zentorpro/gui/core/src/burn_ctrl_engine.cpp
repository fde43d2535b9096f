/*
 * Adapts a zentor::BurnCtrl frame engine to the window's IBurnEngine interface. Settings reads and
 * writes of comPort, burnOptions and portSettings go through e_->Run, so they are applied on the
 * engine's side in one step. sendNextCommand goes through Post and hands its result code to the
 * caller's callback from inside that task. The other calls forward straight to the engine. The
 * factory makes one engine per sink and log view pair.
 */
#include "zgui/burn_ctrl_engine.hpp"

#include <stdexcept>

namespace zgui {

// Throws std::runtime_error when NewBurnCtrl yields no engine. The sink and log view are attached
// before any other call.
BurnCtrlEngine::BurnCtrlEngine(zentor::EngineSink* sink, zentor::LogViewModel* log)
    : e_(zentor::NewBurnCtrl(kMainWindowChip)) {
  if (!e_) throw std::runtime_error("no frame engine");
  e_->SetSink(sink);
  e_->SetLogView(log);
}

// Takes the engine as given and attaches no sink or log view.
BurnCtrlEngine::BurnCtrlEngine(std::unique_ptr<zentor::BurnCtrl> engine) : e_(std::move(engine)) {}

BurnEngineFactory burnCtrlEngineFactory() {
  return [](zentor::EngineSink* sink, zentor::LogViewModel* log) -> std::unique_ptr<IBurnEngine> {
    return std::make_unique<BurnCtrlEngine>(sink, log);
  };
}

// Timers stop before the port is closed, and only then is the engine destroyed. e_ can be empty
// only when the second constructor received none.
BurnCtrlEngine::~BurnCtrlEngine() {
  if (!e_) return;
  e_->StopTimers();
  e_->Disconnect();
  e_.reset();
}

int BurnCtrlEngine::burnState() const { return e_->BurnState(); }
zentor::BurnResultCode BurnCtrlEngine::burnResult() const { return e_->BurnResult(); }
// Read as an atomic load, outside Run.
bool BurnCtrlEngine::connectionActive() const { return e_->connectionActive.load() != 0; }

EngineSettings BurnCtrlEngine::settings() const {
  // Options and port are copied in the same Run call, so both come from one moment of the engine's
  // state.
  return e_->Run([this] {
    EngineSettings s;
    s.options = e_->burnOptions;
    s.port = e_->portSettings;
    return s;
  });
}

void BurnCtrlEngine::setComPort(int n) { e_->Run([&] { e_->comPort = n; }); }
bool BurnCtrlEngine::openPort() { return e_->OpenPort(); }
void BurnCtrlEngine::setAutoBurn(bool on) { e_->Run([&] { e_->burnOptions.autoBurn = on; }); }
void BurnCtrlEngine::buildCommandList() { e_->BuildCommandList(); }
void BurnCtrlEngine::startConnecting() { e_->StartConnecting(); }
void BurnCtrlEngine::disconnect() { e_->Disconnect(); }
void BurnCtrlEngine::stopTimers() { e_->StopTimers(); }
void BurnCtrlEngine::setBinList(const zentor::BinList& rows) { e_->SetBinList(rows); }
// done gets SendNextCommand's code from inside the posted task; an empty function is skipped.
void BurnCtrlEngine::sendNextCommand(std::function<void(int)> done) {
  e_->Post([this, done = std::move(done)] {
    const int r = e_->SendNextCommand();
    if (done) done(r);
  });
}

// In one Run call, a non-empty file list is rewound to index 0 before GetNextFile picks the burn
// file. The progress range is then set, and StartBurn's code is returned.
int BurnCtrlEngine::startTargetBurn() {
  return e_->Run([this] {
    if (!e_->fileList.empty()) e_->fileListNext = 0;
    e_->SetBurnFile(e_->GetNextFile());
    e_->InitProgressRange();
    return e_->StartBurn();
  });
}

void BurnCtrlEngine::resetBoard() { e_->ResetBoard(); }
void BurnCtrlEngine::eraseAll() { e_->EraseAll(); }
void BurnCtrlEngine::exportToFile(const std::string& path, uint32_t address, uint32_t length) {
  e_->ExportToFile(path, address, length);
}
void BurnCtrlEngine::readEfuse(uint16_t firstBit, uint16_t bitCount) { e_->ReadEfuse(firstBit, bitCount); }
void BurnCtrlEngine::readLock() { e_->ReadLock(); }
void BurnCtrlEngine::unlock() { e_->Unlock(); }
void BurnCtrlEngine::sendData(const std::vector<uint8_t>& bytes) { e_->SendData(bytes); }
void BurnCtrlEngine::sendString(const std::string& text) { e_->SendString(text); }
// edit works on the engine's own burnOptions inside Run, so fields it does not touch keep their
// values.
void BurnCtrlEngine::updateBurnOptions(const std::function<void(zentor::BurnOptions&)>& edit) {
  e_->Run([&] { edit(e_->burnOptions); });
}
// Any nonzero on turns forced reads on; for example, 2 gives true.
void BurnCtrlEngine::setForceRead(int on, int intervalMs) {
  e_->Run([&] {
    e_->portSettings.forceRead = on != 0;
    e_->portSettings.forceReadTime = intervalMs;
  });
}
void BurnCtrlEngine::setPortSettings(const zentor::PortSettings& s) {
  e_->Run([&] { e_->portSettings = s; });
}
void BurnCtrlEngine::setOfferedLine(const zentor::PortSettings& line) { e_->SetOfferedLine(line); }
bool BurnCtrlEngine::importLoader(const std::string& path) { return e_->ImportLoader(path); }

}  // namespace zgui
