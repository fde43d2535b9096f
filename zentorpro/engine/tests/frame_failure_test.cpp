// Every way a burn fails: the board's fault switch, the result, the log text, the close request
// and whether the engine goes back to connecting for the next board.
#include <gtest/gtest.h>

#include <unistd.h>

#include "frame_engine_fixture.hpp"

namespace enginetest {
namespace {

struct FailCase {
  const char* label;
  std::vector<std::string> board;
  int result;
  const char* text;   // log line, or "" for none
  bool timeoutEvent;  // "Timeout event <result>" follows
  bool reconnects;    // the failure path restarts connecting (autoBurn)
};

std::ostream& operator<<(std::ostream& os, const FailCase& c) { return os << c.label; }

class FrameFailure : public FrameEngineTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(FrameFailure, ResultLogCloseAndReconnect) {
  const FailCase& c = GetParam();
  std::vector<std::string> args = {"--chip-code", std::to_string(kChip)};
  args.insert(args.end(), c.board.begin(), c.board.end());
  StartBoard(args);
  auto list = Package(1);
  const std::string label = c.label;
  if (label == "unreadable-image" || label == "package-gone") {
    // The images' file is not there. Rows that name the version they were read from are refused
    // as the round starts; rows without a stamp of their own (the engine stamps what it finds,
    // nothing) reach the transfer, which cannot read the image.
    for (size_t i = 1; i < list.size(); ++i) {
      list[i].path = dir.file("gone.fwpkg");
      if (label == "unreadable-image") list[i].stamp = {};
    }
  }
  if (std::string(c.label) == "stay-at-rom") offeredLine.baud = 230400;
  ASSERT_TRUE(StartEngine(list, [&](zentor::WifiBurnCtrl& e) {
    e.burnOptions.autoBurn = 1;
    e.burnOptions.closeOwnerWhenDone = 1;
    e.burnOptions.connectTimeout = 300;  // 30 ticks
  }));
  ASSERT_TRUE(sink.waitResult(c.result, 15s)) << eng->LogText();
  // The close request follows the result.
  ASSERT_TRUE(sink.waitFor([&](const auto& cs) {
    bool seen = false;
    for (auto& call : cs) {
      if (call.what == "state" && call.a == 3 && call.b == c.result) seen = true;
      if (seen && call.what == "close") return true;
    }
    return false;
  }));
  if (*c.text) {
    EXPECT_TRUE(WaitLog(c.text)) << eng->LogText();
  }
  if (c.timeoutEvent) {
    EXPECT_TRUE(WaitLog("Timeout event " + std::to_string(c.result)));
  }
  // The status cell shows the failure.
  bool failCell = false;
  for (auto& call : sink.calls())
    if (call.what == "cell" && call.text == "Fail" && static_cast<uint32_t>(call.a) == 0x000000FFu) failCell = true;
  EXPECT_TRUE(failCell);
  if (c.reconnects) {
    EXPECT_TRUE(sink.waitFor([&](const auto& cs) {
      bool seen = false;
      for (auto& call : cs) {
        if (call.what == "state" && call.a == 3 && call.b == c.result) seen = true;
        if (seen && call.what == "state" && call.a == 2 && call.b == -1) return true;
      }
      return false;
    }));
  } else {
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(eng->BurnState(), 7);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FrameFailure,
    ::testing::Values(
        FailCase{"no-c", {"--no-c"}, 4, "Wait start flag (C) overtime", true, true},
        FailCase{"no-header-ack", {"--no-header-ack"}, 5, "Wait ACK overtime", true, true},
        FailCase{"no-data-ack", {"--no-data-ack", "1", "--fault-transfer", "2"}, 6, "Sending file overtime", true, true},
        FailCase{"nak-block", {"--nak-block", "1"}, 6, "Sending file overtime", true, true},
        FailCase{"eot-nak-first", {"--eot-nak-first"}, 7, "Wait EOT ACK C overtime", true, true},
        FailCase{"no-eot-c", {"--no-eot-c"}, 7, "Wait EOT ACK C overtime", true, true},
        FailCase{"no-closing-ack", {"--no-closing-ack"}, 8, "Wait zero ACK overtime", true, true},
        FailCase{"no-reply", {"--no-reply", "--fault-transfer", "2"}, 14, "Wait SELoadr ACK overtime", true, true},
        FailCase{"silent-command", {"--silent-command", "1"}, 14, "Wait SELoadr ACK overtime", true, true},
        FailCase{"refuse-command", {"--refuse-command", "2", "--refuse-rc", "9"}, 15, "Fail ack ret:9", false, false},
        FailCase{"refuse-after-transfer", {"--refuse-after-transfer", "--fault-transfer", "2"}, 15, "", false, false},
        FailCase{"silent-connect", {"--silent-connect"}, 1, "Wait connect success flag (korbinite) overtime.", false, true},
        FailCase{"stay-at-rom", {"--stay-at-rom"}, 4, "Wait start flag (C) overtime", true, true},
        FailCase{"unreadable-image", {}, 16, "Open file fail!", false, true},
        FailCase{"package-gone", {}, 16, "File changed since the burn was prepared: ", false, false}),
    [](const auto& info) {
      std::string n = info.param.label;
      for (auto& ch : n)
        if (ch == '-') ch = '_';
      return n;
    });

}  // namespace
}  // namespace enginetest
