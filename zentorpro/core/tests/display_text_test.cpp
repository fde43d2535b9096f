/*
 * Checks that DisplayText passes ASCII and valid UTF-8 through unchanged and converts GBK bytes to
 * UTF-8.
 */
#include "zentor/display_text.hpp"

#include <gtest/gtest.h>

using namespace zentor;

TEST(DisplayText, Utf8KeptGbkDecoded) {
  EXPECT_EQ(DisplayText("app.bin"), "app.bin");
  EXPECT_EQ(DisplayText("\xE5\x9B\xBA\xE4\xBB\xB6"), "\xE5\x9B\xBA\xE4\xBB\xB6");  // UTF-8 kept
  EXPECT_EQ(DisplayText("\xB9\xCC\xBC\xFE.bin"), "\xE5\x9B\xBA\xE4\xBB\xB6.bin");   // GBK decoded
}
