#pragma once
// Fakes for the panel and the multiple-burn window: a cell engine that records its calls, a
// settable clock, a timer host fired by hand and a recording owner.
#include <ctime>
#include <string>
#include <vector>

#include "zentor/burn_log.hpp"
#include "zentor/regular_file.hpp"
#include "zgui/icell_engine.hpp"
#include "zgui/panel_controller.hpp"
#include "zguitest/gui_fakes.hpp"

namespace zguitest {

// A file's bytes ("" when it cannot be read).
inline std::string fileText(const std::string& path) {
  std::string s;
  zentor::ReadWholeFile(path, s, uint64_t{1} << 30);
  return s;
}

// A 256-byte file holding two images: 64 bytes at 0, 192 bytes at 64.
inline zentor::BinList twoImages(const ztest::TempDir& dir) {
  const std::string path = dir.file("fw.fwpkg");
  zentor::ReplaceFile(path, std::string(256, 'x'));
  zentor::BinList l(2);
  l[0].path = l[1].path = path;
  l[0].name = "loader";
  l[0].fileIndex = "0";
  l[0].fileSize = "64";
  l[1].name = "app";
  l[1].type = 1;
  l[1].fileIndex = "64";
  l[1].fileSize = "192";
  return l;
}

// The main window's FakeEngine plus the cell calls, recorded into the same transcript. The
// sink it was made with receives emitResult's reports, as a real engine's would.
class FakeCellEngine : public FakeEngine, public zgui::ICellEngine {
 public:
  explicit FakeCellEngine(zentor::EngineSink* s = nullptr) : sink(s) {}
  zentor::EngineSink* sink;
  std::string logBuffer;
  int noReconnect = 0;

  zgui::IBurnEngine& base() override { return *this; }
  void setNoReconnect(int f) override {
    noReconnect = f;
    calls.push_back("setNoReconnect " + std::to_string(f));
  }
  void setResult(zentor::BurnResultCode r) override {
    result = r;
    calls.push_back("setResult " + std::to_string(zentor::ToInt(r)));
  }
  void updateStatus() override { calls.push_back("updateStatus"); }
  void startRun(bool waiting) override {
    active = true;
    calls.push_back(std::string("startRun ") + (waiting ? "1" : "0"));
  }
  void handOffResult() override { calls.push_back("handOffResult"); }
  // As the engine does: only a connected engine left idle (state 7) starts connecting (2).
  void reconnectIfIdle() override {
    calls.push_back("reconnectIfIdle");
    if (active && state == 7) state = 2;
  }
  // As the engine's ResetStatus: an empty white field.
  void resetStatus() override {
    calls.push_back("resetStatus");
    if (sink) sink->statusCell("", zentor::status_colour::kWhite, zentor::status_colour::kBlack);
  }
  void disconnectAndReset() override {
    active = false;
    calls.push_back("disconnectAndReset");
  }
  std::string takeLog() override {
    calls.push_back("takeLog");
    std::string out;
    out.swap(logBuffer);
    return out;
  }
  // A report as the engine's SetResult would send it.
  void emitResult(int32_t r) {
    result = zentor::BurnResultOf(r);
    if (sink) sink->burnState(3, r);
  }
  void openPortOk(bool ok) { openResult = ok; }
  std::string openFailNotice;  // what a failed open says, as the engine says it
  // Another program holds `port` ("COM<n>"): the open fails and says so.
  void busyOn(const std::string& port) {
    openResult = false;
    openFailNotice = "Com" + port.substr(3) + " open fail, please check com is busy or exist";
  }
  bool openPort() override {
    bool ok = FakeEngine::openPort();
    if (!ok && sink && !openFailNotice.empty()) sink->notify(zentor::Notice::Error, openFailNotice);
    return ok;
  }
};

// Makes FakeCellEngines and keeps pointers to them (owned by the controller).
struct FakeFactory {
  std::vector<FakeCellEngine*> made;
  std::vector<bool> openResults;  // per engine in creation order; default true
  bool none = false;              // the chip type has no engine
  zgui::CellEngineFactory make() {
    return [this](int, zentor::EngineSink* sink, zentor::LogViewModel*) -> std::unique_ptr<zgui::ICellEngine> {
      if (none) return nullptr;
      auto e = std::make_unique<FakeCellEngine>(sink);
      if (made.size() < openResults.size()) e->openResult = openResults[made.size()];
      made.push_back(e.get());
      return e;
    };
  }
};

class FakeClock : public zentor::IClock {
 public:
  std::tm wall{};
  int ms = 0;
  int64_t mono = 1000;
  FakeClock() { set(2021, 1, 18, 6, 9, 40); }
  void set(int y, int mo, int d, int h, int mi, int s) {
    wall = std::tm{};
    wall.tm_year = y - 1900;
    wall.tm_mon = mo - 1;
    wall.tm_mday = d;
    wall.tm_hour = h;
    wall.tm_min = mi;
    wall.tm_sec = s;
  }
  std::tm localNow(int& outMs) override {
    outMs = ms;
    return wall;
  }
  int64_t monotonicMs() override { return mono; }
};

class RecordingOwner : public zgui::IBurnOwner {
 public:
  std::vector<std::string> calls;
  void syncBurnList() override { calls.push_back("syncBurnList"); }
  bool exportConfig() override {
    calls.push_back("exportConfig");
    return true;
  }
};

}  // namespace zguitest
