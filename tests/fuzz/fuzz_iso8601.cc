// ISO 8601 date-times as the map hook reads them (the value of a "__datetime__" map).
//
// Invariants: every date-time taken is a real one (a calendar date that exists, a time of day
// below 24:00, microseconds below a million, an offset of whole minutes under a day); its
// extended and basic spellings read back as the same date-time; a week date lands on the day that
// the calendar of <chrono> gives; the map hook agrees with the parser; a refusal is one printable
// line that says what was refused.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include "fuzz_support.h"
#include "link/map_hook.h"

namespace {

using vandrel::fuzz::require;
using vandrel::link::DateTime;

std::string spelled(const DateTime& t, bool extended) {
  char text[96];
  std::snprintf(text, sizeof text, extended ? "%04d-%02d-%02dT%02d:%02d:%02d.%06d" : "%04d%02d%02dT%02d%02d%02d.%06d",
                t.year, t.month, t.day, t.hour, t.minute, t.second, t.microsecond);
  std::string result = text;
  if (t.utc_offset_seconds) {
    const int offset = *t.utc_offset_seconds;
    const int magnitude = std::abs(offset);
    std::snprintf(text, sizeof text, extended ? "%c%02d:%02d" : "%c%02d%02d", offset < 0 ? '-' : '+',
                  magnitude / 3600, magnitude % 3600 / 60);
    result += text;
  }
  return result;
}

bool is_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The value of digits already checked.
int number(std::string_view digits) {
  int value = 0;
  for (const char c : digits) value = value * 10 + (c - '0');
  return value;
}

// The day of a week date "YYYY-Www-D", "YYYYWwwD", "YYYY-Www" or "YYYYWww" standing alone, from
// <chrono>'s calendar: week 1 is the week that holds 4 January.
std::optional<std::chrono::year_month_day> week_date(std::string_view text) {
  using namespace std::chrono;
  const bool extended = text.size() > 4 && text[4] == '-';
  const std::size_t w = extended ? 5 : 4;
  if (text.size() < w + 3 || text[w] != 'W' || !is_digits(text.substr(0, 4)) || !is_digits(text.substr(w + 1, 2))) {
    return std::nullopt;
  }
  std::string_view rest = text.substr(w + 3);
  int weekday_number = 1;
  if (!rest.empty()) {
    if (extended) {
      if (rest.size() != 2 || rest[0] != '-' || !is_digits(rest.substr(1))) return std::nullopt;
      weekday_number = rest[1] - '0';
    } else {
      if (rest.size() != 1 || !is_digits(rest)) return std::nullopt;
      weekday_number = rest[0] - '0';
    }
  }
  const int year_number = number(text.substr(0, 4));
  const int week = number(text.substr(w + 1, 2));
  const auto first_monday = [](int y) {
    const sys_days january_4{year{y} / January / 4};
    return january_4 - days{(weekday{january_4}.iso_encoding() - 1)};
  };
  const auto weeks = (first_monday(year_number + 1) - first_monday(year_number)).count() / 7;
  if (year_number < 1 || week < 1 || week > weeks || weekday_number < 1 || weekday_number > 7) return std::nullopt;
  const sys_days day = first_monday(year_number) + days{(week - 1) * 7 + weekday_number - 1};
  const year_month_day date{day};
  if (date.year() < year{1} || date.year() > year{9999}) return std::nullopt;
  return date;
}

}  // namespace

// libFuzzer names the entry point.
// NOLINTNEXTLINE(readability-identifier-naming)
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace std::chrono;
  const std::string text(vandrel::fuzz::as_text(data, size));

  std::optional<DateTime> parsed;
  try {
    parsed = vandrel::link::parse_iso8601_datetime(text);
  } catch (const std::runtime_error& refused) {
    const std::string what = refused.what();
    require(what.starts_with("invalid ISO 8601 date-time '"), "a refusal names what it refused");
    require(vandrel::fuzz::is_one_printable_line(what), "a refusal is one printable line");
  }

  vandrel::link::Map tagged{{vandrel::link::MapEntry{std::string("__datetime__"), text}}};
  std::optional<DateTime> hooked;
  try {
    hooked = vandrel::link::msgpack_decode(std::move(tagged)).as<DateTime>();
  } catch (const std::runtime_error& refused) {
    require(vandrel::fuzz::is_one_printable_line(refused.what()), "a hook's refusal is one printable line");
  }
  require(hooked == parsed, "the map hook agrees with the parser");

  const std::optional<year_month_day> week = week_date(text);
  if (week) {
    require(parsed.has_value(), "a real week date is taken");
    require(parsed->year == static_cast<int>(week->year()) && parsed->month == static_cast<int>(unsigned{week->month()}) &&
                parsed->day == static_cast<int>(unsigned{week->day()}),
            "a week date lands on the calendar's day");
  }

  if (!parsed) return 0;
  const DateTime& t = *parsed;
  require(t.year >= 1 && t.year <= 9999, "year in range");
  require(year_month_day{year{t.year}, month{static_cast<unsigned>(t.month)}, day{static_cast<unsigned>(t.day)}}.ok(),
          "the date exists");
  require(t.hour >= 0 && t.hour < 24 && t.minute >= 0 && t.minute < 60 && t.second >= 0 && t.second < 60,
          "the time of day exists");
  require(t.microsecond >= 0 && t.microsecond < 1'000'000, "microseconds below a second");
  if (t.utc_offset_seconds) {
    require(*t.utc_offset_seconds % 60 == 0 && std::abs(*t.utc_offset_seconds) < 86400,
            "an offset of whole minutes under a day");
  }
  for (const bool extended : {true, false}) {
    std::optional<DateTime> again;
    try {
      again = vandrel::link::parse_iso8601_datetime(spelled(t, extended));
    } catch (const std::runtime_error&) {
      require(false, "the spelling of a date-time taken reads back");
    }
    require(again == t, "the spelling of a date-time taken reads back as the same date-time");
  }
  return 0;
}
