/*
 * Converts a calendar date in the machine's time zone to a system_clock instant through mktime.
 */
#include "support/fake_clock.h"

#include <ctime>

namespace vandrel::testing {

TimePoint local_time(int year, int month, int day, int hour, int minute, int second, int millisecond) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value makes mktime work out whether summer time applies.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(millisecond);
}

}  // namespace vandrel::testing
