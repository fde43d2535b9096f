#pragma once
// Recording fakes for the windows' interfaces: an engine, a panel, a prompter with scripted
// answers and a timer host. Each keeps a transcript of the calls it got, in order.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zentor/hex_bytes.hpp"
#include "zgui/iburn_engine.hpp"
#include "zgui/ipanel.hpp"
#include "zgui/iprompter.hpp"
#include "zgui/itimer_host.hpp"
#include "zgui/multi_burn.hpp"

namespace zguitest {

inline std::string rowsText(const zentor::BinList& rows) {
  std::string s;
  for (const auto& r : rows) s += (s.empty() ? "" : ",") + r.name;
  return "[" + s + "]";
}

// A transcript line for an edit of the burn options: "setBurnOptions" and each field the edit
// changed from what the fake held, as " name value" in declaration order. So a change of one
// option that also moved another shows.
inline std::string burnOptionsCall(const zentor::BurnOptions& held, const zentor::BurnOptions& given) {
  std::string line = "setBurnOptions";
  auto field = [&](const char* name, long long before, long long after) {
    if (before != after) line += std::string(" ") + name + " " + std::to_string(after);
  };
  field("bootMode", zentor::ToInt(held.bootMode), zentor::ToInt(given.bootMode));
  field("secureConnect", held.secureConnect, given.secureConnect);
  field("keyType", zentor::ToInt(held.keyType), zentor::ToInt(given.keyType));
  field("eraseMode", zentor::ToInt(held.eraseMode), zentor::ToInt(given.eraseMode));
  field("formal", held.formal, given.formal);
  field("autoBurn", held.autoBurn, given.autoBurn);
  field("closeOwnerWhenDone", held.closeOwnerWhenDone, given.closeOwnerWhenDone);
  field("connectTimeout", held.connectTimeout, given.connectTimeout);
  field("connectInterval", held.connectInterval, given.connectInterval);
  field("clearLog", held.clearLog, given.clearLog);
  field("noReconnect", held.noReconnect, given.noReconnect);
  field("cellMode", held.cellMode, given.cellMode);
  field("disconnectOnPortLoss", held.disconnectOnPortLoss, given.disconnectOnPortLoss);
  field("confirmSleepTimeout", held.confirmSleepTimeout, given.confirmSleepTimeout);
  field("confirmWaitTimeout", held.confirmWaitTimeout, given.confirmWaitTimeout);
  field("nakInterval", held.nakInterval, given.nakInterval);
  return line;
}

class FakeEngine : public zgui::IBurnEngine {
 public:
  std::vector<std::string> calls;
  int state = 0;
  zentor::BurnResultCode result = zentor::BurnResultCode::kPass;
  bool active = false;
  bool openResult = true;
  int sendNextResult = 0;
  int targetResult = 0;
  zgui::EngineSettings set;
  zentor::BinList lastList;

  int burnState() const override { return state; }
  zentor::BurnResultCode burnResult() const override { return result; }
  bool connectionActive() const override { return active; }
  zgui::EngineSettings settings() const override { return set; }
  void setComPort(int n) override { calls.push_back("setComPort " + std::to_string(n)); }
  bool openPort() override {
    calls.push_back("openPort");
    return openResult;
  }
  void setAutoBurn(bool on) override {
    set.options.autoBurn = on;
    calls.push_back(std::string("setAutoBurn ") + (on ? "1" : "0"));
  }
  void buildCommandList() override { calls.push_back("buildCommandList"); }
  void startConnecting() override { calls.push_back("startConnecting"); }
  void disconnect() override {
    calls.push_back("disconnect");
    active = false;
  }
  void stopTimers() override { calls.push_back("stopTimers"); }
  void setBinList(const zentor::BinList& rows) override {
    lastList = rows;
    calls.push_back("setBinList " + rowsText(rows));
  }
  void sendNextCommand(std::function<void(int)> done) override {
    calls.push_back("sendNextCommand");
    done(sendNextResult);
  }
  int startTargetBurn() override {
    calls.push_back("startTargetBurn");
    return targetResult;
  }
  void resetBoard() override { calls.push_back("resetBoard"); }
  void eraseAll() override { calls.push_back("eraseAll"); }
  void exportToFile(const std::string& path, uint32_t a, uint32_t l) override {
    calls.push_back("exportToFile " + path + " " + std::to_string(a) + " " + std::to_string(l));
  }
  void readEfuse(uint16_t f, uint16_t c) override {
    calls.push_back("readEfuse " + std::to_string(f) + " " + std::to_string(c));
  }
  void readLock() override { calls.push_back("readLock"); }
  void unlock() override { calls.push_back("unlock"); }
  void sendData(const std::vector<uint8_t>& b) override { calls.push_back("sendData " + zentor::BytesToHex(b)); }
  void sendString(const std::string& t) override { calls.push_back("sendString " + t); }
  void updateBurnOptions(const std::function<void(zentor::BurnOptions&)>& edit) override {
    zentor::BurnOptions o = set.options;
    edit(o);
    calls.push_back(burnOptionsCall(set.options, o));
    set.options = o;
  }
  void setForceRead(int on, int ms) override {
    set.port.forceRead = on != 0;
    set.port.forceReadTime = ms;
    calls.push_back("setForceRead " + std::to_string(on) + " " + std::to_string(ms));
  }
  void setPortSettings(const zentor::PortSettings& p) override {
    set.port = p;
    calls.push_back("setPortSettings " + std::to_string(p.baud) + " " + std::to_string(p.dataBits) + " " +
                    std::to_string(p.stopBits) + " " + std::string(1, p.parity) + " " +
                    std::to_string(p.flowControl) + " " + std::to_string(p.forceRead) + " " +
                    std::to_string(p.forceReadTime));
  }
  // Kept apart from the transcript: the line last handed in, if any.
  std::optional<zentor::PortSettings> offeredLine;
  void setOfferedLine(const zentor::PortSettings& l) override { offeredLine = l; }
  bool importLoader(const std::string& path) override {
    calls.push_back("importLoader " + path);
    return true;
  }
};

class FakePanel : public zgui::IPanel {
 public:
  std::vector<std::string> calls;
  bool busy = false;
  zentor::BurnOptions options;
  bool isAnyBusy() const override { return busy; }
  void updateBurnOptions(const std::function<void(zentor::BurnOptions&)>& edit) override {
    zentor::BurnOptions o = options;
    edit(o);
    calls.push_back(burnOptionsCall(options, o));
    options = o;
  }
  void setForceRead(int on, int ms) override {
    calls.push_back("setForceRead " + std::to_string(on) + " " + std::to_string(ms));
  }
  void setPortSettings(const zentor::PortSettings& p) override {
    calls.push_back("setPortSettings " + std::to_string(p.baud) + " " + std::to_string(p.forceRead) + " " +
                    std::to_string(p.forceReadTime));
  }
  // Kept apart from the transcript: the line last handed in, if any.
  std::optional<zentor::PortSettings> offeredLine;
  void setOfferedLine(const zentor::PortSettings& l) override { offeredLine = l; }
  void setBurnList(const zentor::BinList& rows) override { calls.push_back("setBurnList " + rowsText(rows)); }
  void refreshAllCom() override { calls.push_back("refreshAllCom"); }
  void resetStatus() override { calls.push_back("resetStatus"); }
  void disconnectActiveRows() override { calls.push_back("disconnectActiveRows"); }
};

// Answers come from a queue; a prompt with no answer left fails the test.
class ScriptedPrompter : public zgui::IPrompter {
 public:
  struct Prompt {
    std::string kind, text, caption;
  };
  std::vector<Prompt> log;
  std::deque<bool> answers;                        // yesNo / okCancel
  std::deque<std::optional<std::string>> files;    // openFile / saveFile
  std::function<void(zentor::PortSettings&)> comDialog;  // null: Cancel
  std::vector<std::string> notes;

  void info(const std::string& t, const std::string& c, zgui::Icon) override { log.push_back({"info", t, c}); }
  bool yesNo(const std::string& t, const std::string& c) override { return answer("yesNo", t, c); }
  bool okCancel(const std::string& t, const std::string& c) override { return answer("okCancel", t, c); }
  std::optional<std::string> openFile(const std::string& f) override { return file("openFile", f); }
  std::optional<std::string> saveFile(const std::string& f) override { return file("saveFile", f); }
  bool comSettings(zentor::PortSettings& s) override {
    log.push_back({"comSettings", "", ""});
    if (!comDialog) return false;
    comDialog(s);
    return true;
  }
  void about() override { log.push_back({"about", "", ""}); }
  void notifyLater(const std::string& t) override { notes.push_back(t); }

  // Texts of the prompts so far, "kind:text".
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& p : log) out.push_back(p.kind + ":" + p.text);
    return out;
  }

 private:
  bool answer(const char* kind, const std::string& t, const std::string& c) {
    log.push_back({kind, t, c});
    if (answers.empty()) {
      ADD_FAILURE() << "unexpected prompt " << kind << ": " << t;
      return false;
    }
    bool a = answers.front();
    answers.pop_front();
    return a;
  }
  std::optional<std::string> file(const char* kind, const std::string& filter) {
    log.push_back({kind, filter, ""});
    if (files.empty()) {
      ADD_FAILURE() << "unexpected file dialog " << kind;
      return std::nullopt;
    }
    auto f = files.front();
    files.pop_front();
    return f;
  }
};

class FakeTimers : public zgui::ITimerHost {
 public:
  std::vector<std::string> calls;
  void startTimer(int id, int ms) override { calls.push_back("start " + std::to_string(id) + " " + std::to_string(ms)); }
  void stopTimer(int id) override { calls.push_back("stop " + std::to_string(id)); }
};

class FakeLauncher : public zgui::IMultiBurnLauncher {
 public:
  std::vector<zgui::MultiBurnSettings> runs;
  void run(const zgui::MultiBurnSettings& s) override { runs.push_back(s); }
};

}  // namespace zguitest

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "ztest/process.hpp"

namespace zguitest {

#if defined(__SANITIZE_ADDRESS__)
#define ZGUITEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZGUITEST_ASAN 1
#endif
#endif

// Resident size of a process in bytes, 0 when it cannot be read.
inline uint64_t residentBytes(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

// Runs fn in a child process (its memory capped at 1 GiB); true when fn returned true. A child
// that does not end within the limit is killed and counts as false, so a read that blocks or
// runs away fails the test instead of hanging it.
inline bool trueInChild(const std::function<bool()>& fn, std::chrono::seconds limit = std::chrono::seconds(60)) {
  constexpr uint64_t kCap = uint64_t{1} << 30;
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
#ifndef ZGUITEST_ASAN
    // Under AddressSanitizer the shadow memory alone is terabytes of address space, so there
    // the parent watches the child's resident size instead.
    const rlimit cap{kCap, kCap};
    ::setrlimit(RLIMIT_AS, &cap);
#endif
    bool ok = false;
    try {
      ok = fn();
    } catch (...) {
    }
    std::fflush(nullptr);
    ::_exit(ok ? 0 : 1);
  }
  if (pid < 0) return false;
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
#ifdef ZGUITEST_ASAN
    const bool tooBig = residentBytes(pid) > kCap;
#else
    const bool tooBig = false;
#endif
    if (tooBig || std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Settings files a window must refuse at once: a FIFO (no writer), a device that never ends, a
// folder, and a 50 MB file that is a complete configuration padded with comment lines.
struct UnusableFile {
  std::string kind, path;
};
inline std::vector<UnusableFile> unusableFiles(const std::string& dir, const std::string& configText) {
  const std::string fifo = dir + "/fifo.ini", folder = dir + "/folder.ini", big = dir + "/big.ini";
  ::mkfifo(fifo.c_str(), 0600);
  std::filesystem::create_directories(folder);
  {
    std::ofstream f(big, std::ios::binary);
    f << configText;
    const std::string pad = ";" + std::string(1022, 'x') + "\n";
    for (int i = 0; i < 50 * 1024; ++i) f << pad;
  }
  return {{"fifo", fifo}, {"/dev/zero", "/dev/zero"}, {"folder", folder}, {"50 MB", big}};
}

// A private $ZENTOR_HOME for one test; the variable is restored at the end.
class HomeDir {
 public:
  HomeDir() : dir_("zentor-gui") {
    if (const char* v = std::getenv("ZENTOR_HOME")) previous_ = v;
    ::setenv("ZENTOR_HOME", dir_.path().c_str(), 1);
  }
  ~HomeDir() {
    if (previous_) ::setenv("ZENTOR_HOME", previous_->c_str(), 1);
    else ::unsetenv("ZENTOR_HOME");
  }
  const std::string& path() const { return dir_.path(); }
  std::string file(const std::string& name) const { return dir_.file(name); }

 private:
  ztest::TempDir dir_;
  std::optional<std::string> previous_;
};

}  // namespace zguitest
