/*
 * Checks that the time factor follows the environment at each call and falls back to 1 for empty,
 * non-numeric, non-positive or too large values.
 */
#include <gtest/gtest.h>
#include <cstdlib>
#include "zcommon/time_scale.hpp"

TEST(TimeScale, ReadsEnvironmentAtEachCall) {
  setenv("ZENTOR_TIME_SCALE", "0.5", 1);
  EXPECT_DOUBLE_EQ(zcommon::scaledSeconds(2.0), 1.0);
  for (const char* bad : {"", "abc", "-1", "0", "1001"}) {
    setenv("ZENTOR_TIME_SCALE", bad, 1);
    EXPECT_DOUBLE_EQ(zcommon::timeScale(), 1.0) << bad;
  }
  unsetenv("ZENTOR_TIME_SCALE");
  EXPECT_DOUBLE_EQ(zcommon::timeScale(), 1.0);
}
