#pragma once
// What the engine targets share: one real engine per input, its port running over a socketpair
// (the far end drains what the engine sends), and a board that answers whatever the engine
// waits for, so a run can bring the engine to any state by real exchanges before the fuzzed
// bytes arrive.
//
// Input: [scenario][depth][options][tail] then pieces. A piece is a 16-bit little-endian length
// and that many bytes (cut at the end of the input), handed to the engine as one chunk; a
// length of 0 and a variant byte let the board answer once instead, the variant choosing how
// (0: as a good board does; else refusals, repeats, short or cut answers: see the boards).
// Before the pieces the board answers `depth` times (the state the bytes land in); after them
// it answers up to `tail` & 63 more times, so what the bytes left behind is carried on. With
// bit 7 of `tail` the board hangs up after the pieces instead (bit 6: the engine is one that
// disconnects when its port goes away).
//
// Chunks reach the engine on its worker, as the port's inbox hands them over, so a run does not
// depend on how a reader thread happened to cut the stream.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zentor/engine/burn_ctrl.hpp"
#include "zentor/engine/engine_sink.hpp"
#include "zentor/engine/log_view_model.hpp"
#include "zentor/ymodem_blocks.hpp"
#include "zplat/pooled_thread.hpp"
#include "zplat/serial_port.hpp"

namespace enginefuzz {

using Bytes = std::vector<uint8_t>;

// Protocol time-outs of a run: long enough never to end a state while the input is fed, short
// enough that the engine's pauses (scaled to their 1 ms floor) cost little.
constexpr double kTimeScale = 0.01;
// Raw (unscaled) waits that must not act during a run.
constexpr uint32_t kNever = 1u << 30;

// True on an engine's worker while a run plays its input there: its settle pauses only yield
// (engine_pauses.cpp).
extern thread_local bool tPlaying;
struct PlayingHere {
  PlayingHere() { tPlaying = true; }
  ~PlayingHere() { tPlaying = false; }
};

// As the program does: a line whose far end is gone is an error code on write, not a death.
inline void IgnoreSigpipe() { std::signal(SIGPIPE, SIG_IGN); }

struct Header {
  uint8_t scenario = 0, depth = 0, options = 0, tail = 0;
  int tailSteps() const { return tail & 63; }
  bool hangUp() const { return tail & 128; }
  bool disconnectOnLoss() const { return tail & 64; }
};

// The input after its header, taken piece by piece.
class Pieces {
 public:
  Pieces(const uint8_t* data, size_t size) : p_(data), n_(size) {}
  bool empty() const { return n_ == 0; }
  // false when the input is over; `step` true for a board answer of `variant`, else `out`
  // holds the chunk.
  bool next(bool& step, uint8_t& variant, Bytes& out) {
    if (n_ == 0) return false;
    size_t len = p_[0];
    if (n_ >= 2) len |= static_cast<size_t>(p_[1]) << 8;
    const size_t head = n_ >= 2 ? 2 : 1;
    p_ += head;
    n_ -= head;
    step = len == 0;
    variant = 0;
    if (step && n_ > 0) {
      variant = *p_++;
      --n_;
    }
    if (len > n_) len = n_;
    out.assign(p_, p_ + len);
    p_ += len;
    n_ -= len;
    return true;
  }

 private:
  const uint8_t* p_;
  size_t n_;
};

inline Header ReadHeader(const uint8_t*& data, size_t& size) {
  Header h;
  uint8_t* fields[4] = {&h.scenario, &h.depth, &h.options, &h.tail};
  for (uint8_t* f : fields) {
    if (size == 0) break;
    *f = *data++;
    --size;
  }
  return h;
}

// Appends one piece in the input's format (an empty chunk: the board's plain answer).
inline void PutPiece(Bytes& input, const Bytes& chunk) {
  input.push_back(static_cast<uint8_t>(chunk.size() & 0xFF));
  input.push_back(static_cast<uint8_t>(chunk.size() >> 8));
  if (chunk.empty()) input.push_back(0);
  input.insert(input.end(), chunk.begin(), chunk.end());
}

// The YMODEM sender's part of a board: what it answers to a block, to EOT and to the closing
// block, and how it may answer otherwise (ask again, refuse, cancel).
inline Bytes SenderAnswer(int state, uint8_t variant) {
  using zentor::EngineState;
  namespace y = zentor::ymodem;
  switch (static_cast<EngineState>(state)) {
    case EngineState::kWaitStart:
    case EngineState::kWaitEotAnswer:
      if (variant & 1) return {y::kAck, y::kCrcRequest};
      if (variant & 2) return {y::kNak};
      return {y::kCrcRequest};
    case EngineState::kWaitHeaderAck:
    case EngineState::kSendingData:
    case EngineState::kLastBlockSent:
    case EngineState::kWaitClosingAck:
      if (variant & 1) return {y::kCrcRequest};  // asks for the last block again
      if (variant & 2) return {y::kNak};
      if (variant & 4) return {y::kCan, y::kCan};
      if (variant & 8) return {y::kAck, y::kCrcRequest};
      return {y::kAck};
    default: return {};
  }
}

// An owner that keeps no reports (so a long run costs no memory), with every reporting path of
// the engine switched on. The bar's position never passes the range it was given last.
struct QuietSink : zentor::EngineSink {
  void burnState(std::int32_t a, std::int32_t b) override {
    if (a == zentor::kResultReport && b == zentor::ToInt(zentor::BurnResultCode::kPass)) ++passes;
  }
  bool hasOwner() const override { return true; }
  void requestClose() override { ++closeRequests; }
  bool hasProgress() const override { return true; }
  void progressRange(std::uint32_t maxKB) override {
    range = maxKB;
    ranged = true;
  }
  void progressPos(std::uint32_t kb) override {
    if (ranged && kb > range) __builtin_trap();
  }
  bool hasStatusCell() const override { return true; }
  void statusCell(std::string_view, std::uint32_t, std::uint32_t) override {}
  void notify(zentor::Notice, std::string) override {}
  void stdoutWrite(std::string_view) override {}
  int closeRequests = 0;
  int passes = 0;  // results of 0 reported
  std::uint32_t range = 0;
  bool ranged = false;
};

// A private folder for the run's files, made once per process and removed when it exits.
class Scratch {
 public:
  static Scratch& get() {
    static Scratch s;
    return s;
  }
  const std::string& dir() const { return dir_; }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }
  void write(const std::string& name, const Bytes& bytes) const {
    std::ofstream(file(name), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                      static_cast<std::streamsize>(bytes.size()));
  }

 private:
  Scratch() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/zentor-engine-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir_ = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string dir_;
};

// The board's end of the runs' line (Line), read as the engine writes: the engine waits for its
// output to leave the line before it changes the line's settings. One thread for the whole
// process, as starting a thread costs more than most runs do.
class Drainer {
 public:
  static Drainer& get() {
    static Drainer* d = new Drainer();  // its thread runs until the process ends
    return *d;
  }
  // Reads fd from now on, until detach.
  void attach(int fd) { hand(fd); }
  // Returns once the drained descriptor is no longer read, so it may be closed.
  void detach() { hand(-1); }

 private:
  Drainer() {
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    if (wake_ < 0) std::abort();
    std::thread([this] { loop(); }).detach();
  }
  void hand(int fd) {
    std::unique_lock<std::mutex> lk(mu_);
    fd_ = fd;
    const uint64_t gen = ++gen_;
    const uint64_t one = 1;
    if (::write(wake_, &one, sizeof one) != sizeof one) std::abort();
    taken_.wait(lk, [&] { return seen_ >= gen; });
  }
  void loop() {
    int fd = -1;
    uint8_t buf[4096];
    for (;;) {
      pollfd p[2] = {{wake_, POLLIN, 0}, {fd, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[0].revents & POLLIN) {
        uint64_t n;
        if (::read(wake_, &n, sizeof n) != sizeof n) std::abort();
        std::lock_guard<std::mutex> lk(mu_);
        fd = fd_;
        seen_ = gen_;
        taken_.notify_all();
        continue;
      }
      if (p[1].revents && ::read(fd, buf, sizeof buf) <= 0) fd = -1;  // the line was closed
    }
  }
  int wake_ = -1;
  std::mutex mu_;
  std::condition_variable taken_;
  int fd_ = -1;
  uint64_t gen_ = 0, seen_ = 0;
};

// The line of every run: one socketpair for the process, its board end read by the Drainer.
// Each run's port gets a duplicate of the engine's end and closes only that, so a run makes no
// socket and hands nothing to the drainer thread. The board never writes into the line (its
// bytes reach the engine through feed), so the engine's end holds nothing from an earlier run;
// what an earlier engine wrote is drained before the next port opens. A hang-up ends the line
// for good, so the run after one gets a new line.
class Line {
 public:
  static Line& get() {
    static Line* l = new Line();  // lives as long as the drainer thread
    return *l;
  }
  // The engine's end for one port, empty of what earlier runs sent.
  int portEnd() {
    if (dead_) renew();
    for (int queued = 1;;) {
      if (::ioctl(engine_, TIOCOUTQ, &queued) != 0) std::abort();
      if (queued <= 0) break;
      std::this_thread::yield();
    }
    const int fd = ::fcntl(engine_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) std::abort();
    return fd;
  }
  // The board goes away: the engine's end sees the hang-up.
  void hangUp() {
    if (::shutdown(board_, SHUT_RDWR) != 0) std::abort();
    dead_ = true;
  }

 private:
  Line() { open(); }
  void open() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    board_ = fds[0];
    engine_ = fds[1];
    dead_ = false;
    Drainer::get().attach(board_);
  }
  void renew() {
    Drainer::get().detach();
    if (::close(board_) != 0 || ::close(engine_) != 0) std::abort();
    open();
  }
  int board_ = -1, engine_ = -1;
  bool dead_ = false;
};

// One engine on a port over the Line, torn down (every thread of it joined) when the rig goes.
template <class Engine>
class Rig {
 public:
  // `config` runs on the worker before the port opens. Unless `setUpNow`, the set-up waits for
  // setUp(), which Play calls in its own hand-over to the worker.
  explicit Rig(std::function<void(Engine&)> config, bool setUpNow = true)
      : eng(std::make_unique<Engine>()), config_(std::move(config)) {
    portEnd_ = Line::get().portEnd();
    if (setUpNow) setUp();
  }
  // Wires the engine to the rig and opens its port; once. The engine's calls run inline on the
  // worker (one hand-over for all of them when called elsewhere).
  void setUp() {
    if (setUp_) return;
    setUp_ = true;
    eng->Run([&] {
      Engine& e = *eng;
      e.SetSink(&sink);
      e.SetLogView(&view);
      e.SetPortOpener([this](zplat::SerialPort& port, const zplat::SerialPortConfig& cfg) {
        const int fd = portEnd_;
        portEnd_ = -1;  // the port owns it now
        return port.OpenDescriptor(fd, cfg);
      });
      e.comPort = 7;
      e.portSettings.forceRead = 0;
      e.timeoutScale = kTimeScale;
      e.burnOptions.connectTimeout = kNever;
      e.burnOptions.confirmSleepTimeout = 0;
      e.burnOptions.confirmWaitTimeout = static_cast<int>(kNever);
      e.burnOptions.nakInterval = static_cast<int>(kNever);
      config_(e);
      opened = e.OpenPort();
    });
  }
  ~Rig() {
    eng->Shutdown();
    eng.reset();
    if (portEnd_ >= 0) ::close(portEnd_);
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  int state() const { return eng->BurnState(); }

  // One chunk from the board, handled on the worker; the engine's buffer must stay inside its
  // bounds, its state one of the known ones, and `check` (on the worker) hold.
  void feed(Bytes chunk) {
    eng->Run([&] {
      eng->OnSerialData(std::move(chunk));
      if (eng->ReceiveLength() > zentor::BurnCtrl::kBufferSize) __builtin_trap();
      if (check) check(*eng);
      checkView();
    });
    const int s = state();
    if (s < 0 || s > zentor::ToInt(zentor::EngineState::kResetCommandSent) || s == 1 || s == 6 || s == 18)
      __builtin_trap();
  }

  // The board goes away; returns once the engine has closed its port and acted on it.
  void hangUp() {
    Line::get().hangUp();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Asked here, not on the worker (the port answers under its own lock): a hand-over per look
    // would cost more than the wait. The worker closes the port first thing when it hears of
    // the loss; the hand-over below runs after the rest of what it does then.
    while (eng->Port().IsOpen() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    eng->Run([&] { checkView(); });  // after what the loss posted
  }

  // The log view's line count is its text's line breaks + 1, and it never says a text it holds
  // is absent (the engine strips that marker after every chunk it echoes). On the worker, which
  // is the view's only writer.
  void checkView() {
    const std::string before = view.text();
    if (view.lineCount() != static_cast<size_t>(std::count(before.begin(), before.end(), '\n')) + 1)
      __builtin_trap();
    if (!view.removeAll("|d") && view.text().find("|d") != std::string::npos) __builtin_trap();
  }

  QuietSink sink;
  zentor::LogViewModel view;
  std::unique_ptr<Engine> eng;
  std::function<void(Engine&)> check;
  bool opened = false;
  int rawPieces = 0;  // chunks of the input fed as they are, not the board's answers

 private:
  int portEnd_ = -1;  // the engine's end until its port takes it
  std::function<void(Engine&)> config_;
  bool setUp_ = false;
};

// One step of a board: its answer to the engine's state, else what the owner does once connected
// (board.act). false: nothing moves. `sent` gets the answer (empty for the owner's step).
template <class Board, class RigT>
bool StepBoard(Board& board, RigT& r, uint8_t variant, Bytes* sent) {
  Bytes b = board.answer(r.state(), variant);
  if (b.empty()) {
    if (r.state() == zentor::ToInt(zentor::EngineState::kConnected) && board.act(r)) {
      if (sent) sent->clear();
      return true;
    }
    return false;
  }
  if (sent) *sent = b;
  r.feed(std::move(b));
  return true;
}

// Plays one input against a rig: `start` is the owner's part before the board speaks, `answer`
// the board's one step of a variant (false: nothing to do now). The rig's set-up and all but a
// hang-up run on the engine's worker in one go, so every call and chunk is a plain call there
// rather than a hand-over between threads (which, on a busy machine, costs more than the
// engine's work); timer events and posted work wait until it is done, so a run does not depend
// on how the threads were timed.
template <class RigT>
void Play(RigT& rig, const Header& h, Pieces pieces, const std::function<void(RigT&)>& start,
          const std::function<bool(RigT&, uint8_t)>& answer) {
  rig.eng->Run([&] {
    const PlayingHere playing;
    rig.setUp();
    if (!rig.opened) __builtin_trap();
    start(rig);
    for (int i = 0; i < h.depth; ++i)
      if (!answer(rig, 0)) break;
    bool step = false;
    uint8_t variant = 0;
    Bytes chunk;
    while (pieces.next(step, variant, chunk)) {
      if (step) {
        answer(rig, variant);
      } else if (!chunk.empty()) {
        ++rig.rawPieces;
        rig.feed(std::move(chunk));
      }
    }
    if (h.hangUp()) return;
    for (int i = 0; i < h.tailSteps(); ++i)
      if (!answer(rig, 0)) break;
  });
  if (h.hangUp()) rig.hangUp();
}

}  // namespace enginefuzz
