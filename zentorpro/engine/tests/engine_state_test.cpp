// The state groups that engines and windows test, over every state number.
#include <gtest/gtest.h>

#include <string>

#include "zentor/engine/engine_state.hpp"

namespace {

using zentor::IsBusyState;

// Checks states 0 to 25 and lists the matching ones, each followed by a space, which is why the
// expected strings end in a blank.
std::string Members(bool (*pred)(int)) {
  std::string out;
  for (int s = 0; s <= 25; ++s)
    if (pred(s)) out += std::to_string(s) + " ";
  return out;
}

TEST(EngineState, GroupsOverAllStates) {
  EXPECT_EQ(Members(zentor::IsConnecting), "2 3 4 5 ");
  EXPECT_EQ(Members(zentor::IsConnectAttempt), "2 3 ");
  EXPECT_EQ(Members(zentor::IsSending), "9 10 11 12 13 14 ");
  EXPECT_EQ(Members(zentor::IsUploading), "16 17 18 19 ");
  EXPECT_EQ(Members(zentor::IsWaitingForReply), "2 8 15 20 23 24 25 ");
  // The two upper bounds differ only above 22: the main window also counts 23 to 25 as busy.
  // States 0, 7 and 8 are busy under neither bound.
  EXPECT_EQ(Members([](int s) { return IsBusyState(s, zentor::kMainWindowBusyUpper); }),
            "1 2 3 4 5 6 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 ");
  EXPECT_EQ(Members([](int s) { return IsBusyState(s, zentor::kEightPortBusyUpper); }),
            "1 2 3 4 5 6 9 10 11 12 13 14 15 16 17 18 19 20 21 22 ");
  // The boundary lies between 6 and 7.
  EXPECT_FALSE(zentor::IsPastConnect(6));
  EXPECT_TRUE(zentor::IsPastConnect(7));
}

}  // namespace
