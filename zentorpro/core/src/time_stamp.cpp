/*
 * Packs local time into two 32-bit words and converts them to and from a millisecond count since
 * the start of baseYear. date holds the year from bit 16 up, the month in bits 8-15 and the day in
 * bits 0-7. time holds seconds since midnight shifted left by 12, with milliseconds in the low 12
 * bits. Day counts are built by walking year by year and month by month under Gregorian leap
 * rules.
 */
#include "zentor/time_stamp.hpp"

#include <ctime>

#include "zentor/clock.hpp"

namespace zentor {

// 2000 is a leap year and 1900 is not.
int64_t IsLeapYear(int64_t y) { return ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0) ? 1 : 0; }
int64_t DaysInYear(int64_t y) { return IsLeapYear(y) ? 366 : 365; }

int64_t DaysInMonth(int64_t leap, int64_t month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // A month outside 1 to 12 gives -1.
  if (month < 1 || month > 12) return -1;
  if (month == 2 && leap) return 29;
  return kDays[month - 1];
}

int64_t DaysBeforeMonth(int64_t leap, int64_t month) {
  if (month < 1 || month > 12) return -1;
  int64_t days = 0;
  // E.g. March in a leap year gives 31 + 29 = 60.
  for (int64_t m = 1; m < month; ++m) days += DaysInMonth(leap, m);
  return days;
}

int TimeStamp::Now(uint32_t& date, uint32_t& time) {
  int ms = 0;
  const std::tm tm = SystemClock().localNow(ms);
  const TimeStamp s = FromLocal(tm, ms);
  date = s.date;
  time = s.time;
  return 0;
}

TimeStamp TimeStamp::FromLocal(const std::tm& tm, int ms) {
  TimeStamp s;
  // E.g. 2024-03-05 packs as 0x07E80305.
  s.date = static_cast<uint32_t>(tm.tm_year + 1900) << 16 | static_cast<uint32_t>(tm.tm_mon + 1) << 8 |
           static_cast<uint32_t>(tm.tm_mday);
  // E.g. 12:00:01.250 gives 43201 << 12 | 250.
  s.time = static_cast<uint32_t>(tm.tm_sec + 60 * tm.tm_min + 3600 * tm.tm_hour) << 12 |
           (static_cast<uint32_t>(ms) & 0xFFF);
  return s;
}

TimeStamp TimeStamp::Now() {
  TimeStamp s;
  Now(s.date, s.time);
  return s;
}

uint64_t TimeStamp::DaysBeforeYear(int64_t year) const {
  uint64_t days = 0;
  // Years before baseYear give 0 rather than a negative count.
  for (int64_t y = static_cast<int64_t>(baseYear); y < year; ++y) days += static_cast<uint64_t>(DaysInYear(y));
  return days;
}

int TimeStamp::DaysToDate(int64_t days, int64_t& year, int64_t& month, int64_t& day) const {
  // Negative days return 2 and leave the outputs unset.
  if (days < 0) return 2;
  int64_t total = 0;
  int64_t y = static_cast<int64_t>(baseYear);
  for (;; ++y) {
    // Past year 6000 the search stops and the outputs stay unchanged.
    if (y > 6000) return 0;
    total += DaysInYear(y);
    if (total > days) break;
  }
  const int64_t rest = days - static_cast<int64_t>(DaysBeforeYear(y));
  const int64_t leap = IsLeapYear(y);
  int64_t running = 0;
  for (int64_t m = 1; m <= 12; ++m) {
    const int64_t inMonth = DaysInMonth(leap, m);
    if (running + inMonth > rest) {
      year = y;
      month = m;
      // day counts from 1: rest 59 in a leap year is past January's 31, so it falls on February
      // 29.
      day = rest - running + 1;
      return 0;
    }
    running += inMonth;
  }
  return 0;
}

uint64_t TimeStamp::ToMilliseconds() const {
  uint64_t days = 0;
  // A zero date counts as day 0, so a bare time of day becomes milliseconds since midnight.
  if (date != 0) {
    const int64_t y = date >> 16, m = (date >> 8) & 0xFF, d = date & 0xFF;
    days = DaysBeforeYear(y) + static_cast<uint64_t>(DaysBeforeMonth(IsLeapYear(y), m)) +
           static_cast<uint64_t>(d) - 1;
    // This many days at 86,400,000 ms each already reaches about 2^63, so 0 is returned instead.
    if (days > 106751991167ULL) return 0;
  }
  return (days * 86400 + (time >> 12)) * 1000 + (time & 0xFFF);
}

void TimeStamp::FromMilliseconds(int64_t ms) {
  // For negative ms, DaysToDate leaves y, m and d at 0, so date becomes 0.
  const int64_t days = ms / 86400000;
  int64_t y = 0, m = 0, d = 0;
  DaysToDate(days, y, m, d);
  date = static_cast<uint32_t>(y * 65536 + m * 256 + d);
  const uint32_t secs = static_cast<uint32_t>(ms / 1000 - days * 86400);
  // E.g. ms 90061250 gives days 1, secs 3661 and 250 in the low bits.
  time = secs * 4096u + static_cast<uint32_t>(ms - (ms / 1000) * 1000);
}

}  // namespace zentor
