#pragma once
// Packed local date and time with conversions to and from milliseconds over the Gregorian
// calendar, counted from the start of a base year.
#include <cstdint>
#include <ctime>

namespace zentor {

int64_t IsLeapYear(int64_t year);
int64_t DaysInYear(int64_t year);
// -1 for a month outside 1..12.
int64_t DaysInMonth(int64_t leap, int64_t month);
int64_t DaysBeforeMonth(int64_t leap, int64_t month);

struct TimeStamp {
  uint64_t baseYear = 2000;
  uint32_t date = 0;  // year << 16 | month << 8 | day; 0: no date
  uint32_t time = 0;  // seconds of the day << 12 | milliseconds

  // The local time now.
  static int Now(uint32_t& date, uint32_t& time);
  static TimeStamp Now();
  // Calendar fields of a local time and its milliseconds.
  static TimeStamp FromLocal(const std::tm& tm, int ms);

  uint64_t DaysBeforeYear(int64_t year) const;
  // 2 for a negative day count (outputs unchanged); 0 otherwise.
  int DaysToDate(int64_t days, int64_t& year, int64_t& month, int64_t& day) const;
  uint64_t ToMilliseconds() const;
  void FromMilliseconds(int64_t ms);
};

}  // namespace zentor
