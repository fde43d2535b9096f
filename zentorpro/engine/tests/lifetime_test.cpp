// Engines connected, disconnected and destroyed at any moment while the board floods and timers
// fire: nothing hangs, nothing runs after destruction. Meant for the sanitizer builds too.
#include <gtest/gtest.h>

#include "frame_engine_fixture.hpp"

namespace enginetest {
namespace {

TEST_F(FrameEngineTest, DestroyedOrDisconnectedAtAnyMomentStopsCleanly) {
  StartBoard({"--chip-code", std::to_string(kChip), "--c-interval", "1", "--reset-on-close", "--garbage"});
  auto list = Package(1, kChip, 20000);
  for (int i = 0; i < 16; ++i) {
    RecordingSink local;
    {
      auto e = std::make_unique<zentor::WifiBurnCtrl>();
      e->SetSink(&local);
      e->SetLogView(&view);
      e->Run([&] {
        e->comPort = kCom;
        e->portSettings.forceRead = i % 2;  // polling and event-driven reads
        e->portSettings.forceReadTime = 1;
        e->burnOptions.autoBurn = 1;
        e->burnOptions.connectInterval = 1;
      });
      e->SetBinList(list);
      ASSERT_TRUE(e->OpenPort());
      e->StartConnecting();
      // stop at a different point each round: connecting, in the loader, in an image
      std::this_thread::sleep_for(std::chrono::milliseconds(3 + 9 * (i % 6)));
      if (i % 3 == 0) e->Disconnect();
      if (i % 3 == 1) e->StopTimers();
      // destruction stops the worker, the timers and the reader
    }
    const size_t n = local.calls().size();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(local.calls().size(), n) << "round " << i;
  }
  // The board saw the transfers start at least once: the rounds did real work.
  EXPECT_FALSE(sim->events("command").empty() && sim->events("transfer_start").empty());
}

}  // namespace
}  // namespace enginetest
