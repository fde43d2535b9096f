// Writes the engine targets' seeds: the board's answers as the targets' own board gives them,
// each slice starting at a state the engine reaches (again with the board going away after its
// first answer), plus every scenario's whole exchange.
// Usage: engine_seeds <frame seed folder> <console seed folder>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "console_board.hpp"
#include "frame_board.hpp"

using namespace enginefuzz;

namespace {

constexpr int kMaxSteps = 120;
constexpr int kSliceSteps = 4;

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// The steps of one exchange: (state before the step, what the board sent; empty: the owner).
template <class RigT, class Board>
std::vector<std::pair<int, Bytes>> Record(Board& board, RigT& rig) {
  std::vector<std::pair<int, Bytes>> steps;
  board.start(rig);
  for (int i = 0; i < kMaxSteps; ++i) {
    const int state = rig.state();
    Bytes sent;
    if (!board.step(rig, 0, &sent)) break;
    steps.emplace_back(state, std::move(sent));
  }
  return steps;
}

Bytes Seed(const Header& h, const std::vector<std::pair<int, Bytes>>& steps, size_t from, size_t count) {
  Bytes in = {h.scenario, h.depth, h.options, h.tail};
  for (size_t i = from; i < steps.size() && i < from + count; ++i) PutPiece(in, steps[i].second);
  return in;
}

template <class RigT, class Board, class Engine>
int WriteSeeds(const std::string& dir, int scenarios, const std::vector<uint8_t>& optionSets) {
  std::set<std::pair<int, int>> seen;  // (scenario or 1000 + options, state)
  int written = 0;
  for (int s = 0; s < scenarios; ++s) {
    for (uint8_t o : optionSets) {
      Header h{static_cast<uint8_t>(s), 0, o, 0};
      Board board;
      board.scenario = s;
      board.options = o;
      RigT rig([&](Engine& e) { board.configure(e); });
      const auto steps = Record<RigT, Board>(board, rig);
      char name[64];
      if (o == optionSets.front()) {
        std::snprintf(name, sizeof name, "/s%02d_o%02x_whole", s, o);
        WriteFile(dir + name, Seed(h, steps, 0, steps.size()));
        ++written;
      }
      for (size_t d = 0; d < steps.size() && d < 255; ++d) {
        const int state = steps[d].first;
        const bool a = seen.insert({s, state}).second;
        const bool b = seen.insert({1000 + o, state}).second;
        if (!a && !b) continue;
        h.depth = static_cast<uint8_t>(d);
        std::snprintf(name, sizeof name, "/s%02d_o%02x_d%03zu_state%02d", s, o, d, state);
        WriteFile(dir + name, Seed(h, steps, d, kSliceSteps));
        ++written;
        if (o != optionSets.front()) continue;
        // The same bytes, then the board goes away (every other one to an engine that
        // disconnects when its port is lost).
        Header lost = h;
        lost.tail = static_cast<uint8_t>(d % 2 ? 0xC0 : 0x80);
        std::snprintf(name, sizeof name, "/s%02d_o%02x_d%03zu_state%02d_lost", s, o, d, state);
        WriteFile(dir + name, Seed(lost, steps, d, 1));
        ++written;
      }
    }
  }
  return written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <frame seed folder> <console seed folder>\n", argv[0]);
    return 2;
  }
  IgnoreSigpipe();
  const int frame = WriteSeeds<FrameRig, FrameBoard, zentor::WifiBurnCtrl>(
      argv[1], kFrameScenarioCount, {0x00, 0x01, 0x06, 0x80, 0x60});
  const int console = WriteSeeds<ConsoleRig, ConsoleBoard, zentor::Qx4630BurnCtrl>(
      argv[2], kConsoleScenarioCount, {0x00, 0x01, 0x02, 0x07});
  std::printf("%d frame seeds, %d console seeds\n", frame, console);
  return 0;
}
