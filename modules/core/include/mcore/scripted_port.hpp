#pragma once
// A Port for the cores' tests and fuzzers: each read takes the next scripted piece (cut to the
// size asked; nothing once the script is empty), writes and time-outs are recorded.
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "mcore/port.hpp"

namespace mcore {

class ScriptedPort : public Port {
 public:
  using Piece = std::vector<std::uint8_t>;
  std::deque<Piece> script;
  std::uint64_t waiting = 0;          // what inWaiting() answers
  std::vector<std::size_t> asked;     // the size of every read
  std::vector<Piece> written;
  std::vector<double> timeouts;       // every time-out set, in order
  std::optional<double> current = 1.0;
  int flushes = 0, inputFlushes = 0;
  bool failRead = false;              // every read throws
  bool failRestore = false;           // restoring the saved time-out throws

  void write(const std::uint8_t* p, std::size_t n) override { written.emplace_back(p, p + n); }
  Chunk read(std::size_t n) override {
    asked.push_back(n);
    if (failRead) throw std::runtime_error("port gone");
    auto piece = std::make_shared<Piece>();
    if (!script.empty()) {
      *piece = script.front();
      script.pop_front();
      if (piece->size() > n) piece->resize(n);
    }
    return Chunk{piece->data(), piece->size(), piece};
  }
  std::uint64_t inWaiting() override { return waiting; }
  void flush() override { ++flushes; }
  void flushInput() override { ++inputFlushes; }
  std::optional<double> timeout() override { return current; }
  void setTimeout(double s) override {
    timeouts.push_back(s);
    current = s;
  }
  std::unique_ptr<SavedTimeout> saveTimeout() override { return std::make_unique<Saved>(*this, current); }

 private:
  class Saved final : public SavedTimeout {
   public:
    Saved(ScriptedPort& p, std::optional<double> v) : p_(p), v_(v) {}
    void restore() override {
      if (p_.failRestore) throw std::runtime_error("restore failed");
      p_.current = v_;
    }

   private:
    ScriptedPort& p_;
    std::optional<double> v_;
  };
};

}  // namespace mcore
