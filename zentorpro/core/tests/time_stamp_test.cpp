// Packed local time stamps and the calendar under them.
#include "zentor/time_stamp.hpp"

#include <gtest/gtest.h>

using namespace zentor;

namespace {

// date packs year<<16 | month<<8 | day, and time packs the seconds of the day above 12 bits with
// milliseconds below: 22180 s << 12 gives 90849280, plus 123. Milliseconds count from 2000-01-01:
// 7688 days * 86400000 + 22180123.
TEST(TimeStampTest, PackedValuesAndConversions) {
  TimeStamp t;
  t.date = 2021u << 16 | 1u << 8 | 18u;
  t.time = (6u * 3600 + 9 * 60 + 40) << 12 | 123u;
  EXPECT_EQ(t.date, 0x07E50112u);
  EXPECT_EQ(t.time, 90849403u);
  EXPECT_EQ(t.ToMilliseconds(), 664265380123ull);

  TimeStamp a;
  a.date = 2000u << 16 | 1u << 8 | 1u;
  EXPECT_EQ(a.ToMilliseconds(), 0u);
  a.date = 2000u << 16 | 1u << 8 | 2u;
  a.time = 1u << 12 | 500u;
  EXPECT_EQ(a.ToMilliseconds(), 86401500u);

  TimeStamp b;
  b.FromMilliseconds(86401500);
  EXPECT_EQ(b.date, 0x07D00102u);
  EXPECT_EQ(b.time, 4596u);

  TimeStamp before, after;  // across the end of a year
  before.date = 2020u << 16 | 12u << 8 | 31u;
  before.time = (23u * 3600 + 59 * 60 + 59) << 12;
  after.date = 2021u << 16 | 1u << 8 | 1u;
  after.time = 1u << 12;
  EXPECT_EQ(after.ToMilliseconds() - before.ToMilliseconds(), 2000u);

  // A negative day count returns 2 and leaves the outputs unchanged.
  int64_t y = 7, m = 7, d = 7;
  EXPECT_EQ(t.DaysToDate(-1, y, m, d), 2);
  EXPECT_EQ(y, 7);
}

// 2000 and 2024 are leap years, 1900 and 2100 are not, and a month outside 1 to 12 gives -1. 7671
// is 21 * 365 plus the 6 leap days from 2000 to 2020.
TEST(TimeStampTest, Calendar) {
  EXPECT_EQ(DaysInMonth(IsLeapYear(2000), 2), 29);
  EXPECT_EQ(DaysInMonth(IsLeapYear(2024), 2), 29);
  EXPECT_EQ(DaysInMonth(IsLeapYear(1900), 2), 28);
  EXPECT_EQ(DaysInMonth(IsLeapYear(2100), 2), 28);
  EXPECT_EQ(DaysInMonth(0, 0), -1);
  EXPECT_EQ(DaysInMonth(0, 13), -1);
  EXPECT_EQ(DaysBeforeMonth(1, 3), 60);
  EXPECT_EQ(DaysBeforeMonth(0, 1), 0);
  TimeStamp t;
  EXPECT_EQ(t.DaysBeforeYear(2000), 0u);
  EXPECT_EQ(t.DaysBeforeYear(2021), 7671u);
}

}  // namespace
