/*
 * Test rig for the engines. SimBoard starts the board simulator script as a child process, blocks
 * until it prints its READY line, then takes commands on its stdin pipe and reads back the
 * JSON-lines transcript the simulator writes. ParseEvent turns each transcript line into an Event.
 * RecordingSink stands in for the engine's sink: every call is appended under one mutex and wakes
 * a condition variable, so tests block in waitFor instead of polling. SimBoard's waits, by
 * contrast, poll the transcript file.
 */
#pragma once
// Test rig for the engines: the simulated board as its own process on a pseudo-terminal, a sink
// that records every call in order, and helpers to wait for what the board or the engine did.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zentor/engine/engine_sink.hpp"
#include "ztest/process.hpp"
#include "ztest/wait_bound.hpp"

namespace enginetest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ZENTOR_SOURCE_DIR must be defined by the build; start() uses it to find the simulator script.
inline std::string SourceDir() { return ZENTOR_SOURCE_DIR; }

using ztest::Child;
using ztest::TempDir;
using ztest::WaitPath;

// A missing or unreadable file gives an empty vector: the stream fails, so both iterators are at
// end at once.
inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// One transcript line: flat JSON object, values kept as their JSON text (strings unquoted).
struct Event {
  // Key to raw value text: strings are unescaped and unquoted, arrays keep their brackets, and
  // numbers and bare words are kept as written.
  std::map<std::string, std::string> f;
  std::string ev() const { return get("ev"); }
  std::string get(const std::string& k) const {
    auto it = f.find(k);
    return it == f.end() ? std::string() : it->second;
  }
  // An absent or empty field gives -1, so -1 cannot tell "missing" from a real -1. Text that is
  // not a number throws from stoll.
  long long num(const std::string& k) const {
    auto s = get(k);
    return s.empty() ? -1 : std::stoll(s);
  }
  // Throws when the line has no "t" field.
  double t() const { return std::stod(get("t")); }
};

// Scanner for one flat object only. Example: {"ev":"open","n":3} gives ev=open and n=3. Scanning
// stops at the first thing after the separators that is not a quoted key.
inline Event ParseEvent(const std::string& line) {
  Event e;
  size_t i = 0;
  auto skipWs = [&] {
    while (i < line.size() && (line[i] == ' ' || line[i] == ',' || line[i] == '{' || line[i] == '}')) ++i;
  };
  auto readString = [&] {
    std::string out;
    ++i;  // opening quote
    while (i < line.size() && line[i] != '"') {
      if (line[i] == '\\' && i + 1 < line.size()) {
        ++i;
        // The four hex digits become one char by a narrowing cast. i moves to the last digit here,
        // and the loop's ++i steps past it.
        if (line[i] == 'u' && i + 4 < line.size()) {
          out.push_back(static_cast<char>(std::stoi(line.substr(i + 1, 4), nullptr, 16)));
          i += 4;
        } else if (line[i] == 'n') {
          out.push_back('\n');
        } else if (line[i] == 'r') {
          out.push_back('\r');
        } else {
          out.push_back(line[i]);
        }
      } else {
        out.push_back(line[i]);
      }
      ++i;
    }
    // Steps over the closing quote.
    ++i;
    return out;
  };
  while (i < line.size()) {
    skipWs();
    if (i >= line.size() || line[i] != '"') break;
    std::string key = readString();
    while (i < line.size() && (line[i] == ':' || line[i] == ' ')) ++i;
    std::string value;
    if (i < line.size() && line[i] == '"') {
      value = readString();
    } else if (i < line.size() && line[i] == '[') {
      // The value is the raw text from '[' through the first ']' after it.
      size_t j = line.find(']', i);
      value = line.substr(i, j - i + 1);
      i = j + 1;
    } else {
      // A bare value, such as a number, true or null, runs up to the next comma or closing brace.
      size_t j = i;
      while (j < line.size() && line[j] != ',' && line[j] != '}') ++j;
      value = line.substr(i, j - i);
      i = j;
    }
    e.f[key] = value;
  }
  return e;
}

// The simulated board process.
class SimBoard {
 public:
  SimBoard(int com, const std::string& portsDir, const std::vector<std::string>& extra,
           const std::string& workDir) {
    std::vector<std::string> args = {"--com", std::to_string(com), "--ports-dir", portsDir};
    args.insert(args.end(), extra.begin(), extra.end());
    start(args, workDir);
  }
  // For --open PATH (no COM link).
  SimBoard(const std::vector<std::string>& argsAfterScript, const std::string& workDir) {
    start(argsAfterScript, workDir);
  }
  ~SimBoard() { stop(); }

  // Each handle is reset after it is closed, so the destructor after an explicit stop() finds
  // nothing left to do.
  void stop() {
    if (child_) child_->stop();
    child_.reset();
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    if (out_) std::fclose(out_);
    out_ = nullptr;
  }

  void command(const std::string& cmd) {
    std::string line = cmd + "\n";
    // After stop() nothing is written. A short or failed write is ignored.
    if (in_ >= 0) (void)!::write(in_, line.data(), line.size());
  }

  // Re-reads the whole transcript on every call. A line not yet ending in '}' is skipped, so a
  // line the simulator is still writing shows up only once it is complete.
  std::vector<Event> events() const {
    std::vector<Event> out;
    std::ifstream f(transcript_);
    std::string line;
    while (std::getline(f, line))
      if (!line.empty() && line.back() == '}') out.push_back(ParseEvent(line));
    return out;
  }
  std::vector<Event> events(const std::string& ev) const {
    std::vector<Event> out;
    for (auto& e : events())
      if (e.ev() == ev) out.push_back(e);
    return out;
  }
  // Waits until at least n events named ev are in the transcript.
  bool waitEvent(const std::string& ev, size_t n = 1, std::chrono::milliseconds timeout = 10s) const {
    // Polls every 5 ms, because the transcript is a file written by another process and there is
    // nothing to be woken by.
    auto until = Clock::now() + ztest::WaitBound(timeout);
    while (Clock::now() < until) {
      if (events(ev).size() >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  const std::string& outDir() const { return outDir_; }
  const std::string& ready() const { return ready_; }

 private:
  // Both pipes are close-on-exec; Child gets the child's ends through its options.
  void start(const std::vector<std::string>& options, const std::string& workDir) {
    transcript_ = workDir + "/transcript.jsonl";
    outDir_ = workDir + "/board";
    std::filesystem::create_directories(outDir_);
    std::vector<std::string> args = {"/usr/bin/python3", SourceDir() + "/testing/board_sim/board_sim.py",
                                     "--transcript", transcript_, "--out-dir", outDir_};
    args.insert(args.end(), options.begin(), options.end());
    int inPipe[2], outPipe[2];
    if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    Child::Options o;
    o.stdinFd = inPipe[0];
    o.stdoutFd = outPipe[1];
    o.quietStderr = false;
    child_ = std::make_unique<Child>(args, o);
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    in_ = inPipe[1];
    out_ = ::fdopen(outPipe[0], "r");
    char buf[512];
    // Blocks until the first line arrives. Anything that does not begin with "READY " counts as a
    // failed start.
    if (std::fgets(buf, sizeof buf, out_)) ready_ = buf;
    if (ready_.rfind("READY ", 0) != 0) throw std::runtime_error("board simulator did not start");
  }

  std::unique_ptr<Child> child_;
  int in_ = -1;
  std::FILE* out_ = nullptr;
  std::string transcript_, outDir_, ready_;
};

// Records every sink call in order.
class RecordingSink : public zentor::EngineSink {
 public:
  struct Call {
    std::string what;  // "state", "close", "range", "pos", "cell", "notify"
    int32_t a = 0, b = 0;
    std::string text;
  };

  // The answers hasOwner, hasProgress and hasStatusCell give; tests flip them to drive the engine
  // down the paths without those parts.
  bool owner = true, progress = true, cell = true;

  void burnState(int32_t a, int32_t b) override { add({"state", a, b, {}}); }
  bool hasOwner() const override { return owner; }
  void requestClose() override { add({"close", 0, 0, {}}); }
  bool hasProgress() const override { return progress; }
  void progressRange(uint32_t maxKB) override { add({"range", static_cast<int32_t>(maxKB), 0, {}}); }
  void progressPos(uint32_t kb) override { add({"pos", static_cast<int32_t>(kb), 0, {}}); }
  bool hasStatusCell() const override { return cell; }
  void statusCell(std::string_view word, uint32_t bk, uint32_t fg) override {
    add({"cell", static_cast<int32_t>(bk), static_cast<int32_t>(fg), std::string(word)});
  }
  void notify(zentor::Notice, std::string text) override { add({"notify", 0, 0, std::move(text)}); }
  // Output bytes go to out_ only. No Call is recorded and waiters are not woken.
  void stdoutWrite(std::string_view bytes) override {
    std::lock_guard<std::mutex> lk(mu_);
    out_.append(bytes);
  }

  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }
  std::string out() const {
    std::lock_guard<std::mutex> lk(mu_);
    return out_;
  }
  // Whether burnState(a, b) was reported.
  bool sawReport(int32_t a, int32_t b) const {
    for (auto& c : calls())
      if (c.what == "state" && c.a == a && c.b == b) return true;
    return false;
  }
  size_t closeCount() const {
    size_t n = 0;
    for (auto& c : calls())
      if (c.what == "close") ++n;
    return n;
  }
  // The b of every (3, b) state report, in order, leaving out the (3, -1) post.
  std::vector<int> results() const {
    std::vector<int> r;
    for (auto& c : calls())
      if (c.what == "state" && c.a == 3 && c.b != -1) r.push_back(c.b);
    return r;
  }
  // Results set: (3, r) pairs, except the (3, -1) state post. A result of -1 is not used.
  bool waitFor(const std::function<bool(const std::vector<Call>&)>& pred,
               std::chrono::milliseconds timeout = 10s) const {
    std::unique_lock<std::mutex> lk(mu_);
    // The predicate is checked under mu_ at once and after each notify. The result is false when
    // the time runs out first.
    return cv_.wait_for(lk, ztest::WaitBound(timeout), [&] { return pred(calls_); });
  }
  bool waitResult(int result, std::chrono::milliseconds timeout = 10s, size_t nth = 1) const {
    return waitFor(
        [&](const std::vector<Call>& cs) {
          // nth counts matches: waitResult(0, 10s, 2) returns only once a second (3, 0) report is
          // in.
          size_t n = 0;
          for (auto& c : cs)
            if (c.what == "state" && c.a == 3 && c.b == result) ++n;
          return n >= nth;
        },
        timeout);
  }
  bool waitState(int state, std::chrono::milliseconds timeout = 10s) const {
    return waitFor(
        [&](const std::vector<Call>& cs) {
          // A state post is the pair (state, -1); a (state, r) pair with r other than -1 does not
          // count.
          for (auto& c : cs)
            if (c.what == "state" && c.a == state && c.b == -1) return true;
          return false;
        },
        timeout);
  }
  void clear() {
    std::lock_guard<std::mutex> lk(mu_);
    calls_.clear();
    out_.clear();
  }

 private:
  // Notifies after the lock is dropped, so woken waiters do not at once block on mu_.
  void add(Call c) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      calls_.push_back(std::move(c));
    }
    cv_.notify_all();
  }
  // Mutable so that the const readers and waiters can lock and wait.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Call> calls_;
  std::string out_;
};

}  // namespace enginetest
