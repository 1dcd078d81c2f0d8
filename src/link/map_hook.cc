/*
 * Turns a decoded map that carries a tag key into the date-time or UUID its text spells, and hands
 * other maps back as they came. A date-time is read in one forward pass of a Cursor over date,
 * separator, time and offset; each step stops at the first character it does not take, and the
 * next step judges that character. Week dates and hour 24 are worked out on a plain day count and
 * turned back into a calendar date. The parsers give up by throwing Rejected, which parse_or_throw
 * turns into the std::runtime_error that callers see.
 */
#include "link/map_hook.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "base/safe_text.h"
#include "base/utf8.h"

namespace vandrel::link {
namespace {

// Raised inside the parsers with the reason alone; the entry points add which text failed.
class Rejected : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void reject(const char* reason) { throw Rejected(reason); }

std::string quoted(std::string_view text) { return base::quote_for_message(text); }

// Reads the text left to right; every look past the end sees no character.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ >= text_.size(); }
  bool next_is(char c, std::size_t ahead = 0) const {
    return pos_ + ahead < text_.size() && text_[pos_ + ahead] == c;
  }
  bool next_is_digit(std::size_t ahead = 0) const {
    return pos_ + ahead < text_.size() && text_[pos_ + ahead] >= '0' && text_[pos_ + ahead] <= '9';
  }
  // Does not check the end of the text, so callers first look at what they skip.
  void skip(std::size_t count) { pos_ += count; }
  // Moves past one character; the text is known to be valid UTF-8.
  void skip_character() { pos_ += base::utf8_sequence_length(text_, pos_); }

  // Exactly `count` ASCII digits as a number, or nothing (and no move) when fewer stand here.
  std::optional<int> digits(std::size_t count) {
    // There is no overflow check: callers ask for at most four digits, and an int would overflow
    // from ten on.
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (!next_is_digit(i)) return std::nullopt;
      value = value * 10 + (text_[pos_ + i] - '0');
    }
    pos_ += count;
    return value;
  }

  int require_digits(std::size_t count, const char* reason) {
    const std::optional<int> value = digits(count);
    if (!value) reject(reason);
    return *value;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

struct Date {
  int year;
  int month;
  int day;
};

// Four digits cannot exceed the upper bound, so only dates that were computed need the full check
// of in_range.
constexpr int kMinYear = 1;
constexpr int kMaxYear = 9999;

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must already be within 1 to 12, since it indexes the table; parse_date checks the month
// before it calls this.
int days_in_month(int year, int month) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 in the proleptic Gregorian calendar, and back. The eras of 400 years
// (146097 days) make both directions exact without tables.
std::int64_t days_from_date(const Date& date) {
  // Years are counted from March, so that a leap day is the last day of its year and shifts no
  // later month. January and February belong to the year before: 1970-01-01 is taken as month 10
  // of 1969.
  const int year = date.month <= 2 ? date.year - 1 : date.year;
  const int era = (year >= 0 ? year : year - 399) / 400;
  const int year_of_era = year - era * 400;
  // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: 0 for March, 31
  // for April, 61 for May.
  const int day_of_year =
      (153 * (date.month > 2 ? date.month - 3 : date.month + 9) + 2) / 5 + date.day - 1;
  const int day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // Moves day 0 from 0000-03-01 to 1970-01-01. For 1970-01-01 the era is 4 and the day of the era
  // 135080, and 4 * 146097 + 135080 - 719468 is 0.
  return std::int64_t{era} * 146097 + day_of_era - 719468;
}

Date date_from_days(std::int64_t days) {
  const std::int64_t shifted = days + 719468;
  // Division truncates towards zero, so a negative count is lowered first to round down; the day
  // of the era then stays within 0 to 146096.
  const std::int64_t era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
  const std::int64_t day_of_era = shifted - era * 146097;
  // Takes out the leap days before dividing by 365: one per 1460 days, less the one that each
  // century skips. The last term keeps day 146096, the leap day that closes the era, in year 399
  // instead of opening a year 400.
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t month_index = (5 * day_of_year + 2) / 153;  // March is 0
  const auto month = static_cast<int>(month_index < 10 ? month_index + 3 : month_index - 9);
  const auto year = static_cast<int>(year_of_era + era * 400 + (month <= 2 ? 1 : 0));
  const auto day = static_cast<int>(day_of_year - (153 * month_index + 2) / 5 + 1);
  return Date{year, month, day};
}

Date in_range(const Date& date) {
  if (date.year < kMinYear || date.year > kMaxYear) reject("year out of range");
  return date;
}

// 1 for Monday through 7 for Sunday; 1970-01-01 was a Thursday.
int iso_weekday(std::int64_t days) { return static_cast<int>(((days % 7) + 10) % 7) + 1; }

// Week 1 is the week that holds the year's first Thursday, and so always holds 4 January.
std::int64_t first_monday_of_week_year(int year) {
  // Steps back from 4 January to its Monday, which may lie in the year before: 4 January 2020 was
  // a Saturday, so week 1 of 2020 starts on 2019-12-30.
  const std::int64_t january_4 = days_from_date(Date{year, 1, 4});
  return january_4 - (iso_weekday(january_4) - 1);
}

Date parse_week_date(Cursor& in, int year, bool extended) {
  const int week = in.require_digits(2, "expected a two-digit week");
  int weekday = 1;
  // Without a weekday the week stands for its Monday. In the extended form a hyphen with no digit
  // after it is not taken, and is left to serve as the separator before the time.
  if (extended ? in.next_is('-') && in.next_is_digit(1) : in.next_is_digit()) {
    if (extended) in.skip(1);
    weekday = in.require_digits(1, "expected a weekday");
  }
  const std::int64_t first_monday = first_monday_of_week_year(year);
  // The distance between the first Mondays of two neighbouring week years is a whole number of
  // weeks, 52 or 53, so week 53 passes only in years that have one.
  const std::int64_t weeks = (first_monday_of_week_year(year + 1) - first_monday) / 7;
  if (week < 1 || week > weeks) reject("no such week in that year");
  if (weekday < 1 || weekday > 7) reject("weekday out of range");
  // 2024-W20-5 is 19 * 7 + 4 = 137 days after Monday 2024-01-01, which gives 2024-05-17. The range
  // check matters at the very end: 9999-W52-6 would be 1 January 10000.
  return in_range(date_from_days(first_monday + std::int64_t{week - 1} * 7 + (weekday - 1)));
}

// The longest date form that stands at the start; whatever follows is left to the caller.
Date parse_date(Cursor& in) {
  const int year = in.require_digits(4, "expected a four-digit year");
  if (year < kMinYear) reject("year out of range");
  // The hyphen after the year chooses the extended form for the rest of the date; the time chooses
  // its own form, so 20240517T08:30 is accepted.
  const bool extended = in.next_is('-') && (in.next_is_digit(1) || in.next_is('W', 1));
  if (extended) in.skip(1);
  if (in.next_is('W')) {
    in.skip(1);
    return parse_week_date(in, year, extended);
  }
  // Parts that are not given stay at 1: 2024 means 1 January and 2024-05 means 1 May.
  Date date{year, 1, 1};
  if (extended) {
    date.month = in.require_digits(2, "expected a two-digit month");
    if (in.next_is('-') && in.next_is_digit(1)) {
      in.skip(1);
      date.day = in.require_digits(2, "expected a two-digit day");
    }
  } else if (in.next_is_digit()) {
    // The basic form has no year-and-month variant: after the year come month and day.
    date.month = in.require_digits(2, "expected a month and day");
    date.day = in.require_digits(2, "expected a month and day");
  }
  // The month has to be checked before days_in_month uses it as an index.
  if (date.month < 1 || date.month > 12) reject("month out of range");
  if (date.day < 1 || date.day > days_in_month(date.year, date.month)) {
    reject("no such day in that month");
  }
  return date;
}

struct TimeOfDay {
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;
};

TimeOfDay parse_time(Cursor& in) {
  TimeOfDay time;
  time.hour = in.require_digits(2, "expected a two-digit hour");
  const bool extended = in.next_is(':');
  if (extended || in.next_is_digit()) {
    if (extended) in.skip(1);
    time.minute = in.require_digits(2, "expected two-digit minutes");
    // The seconds must follow the form of the minutes. In 08:3015 the 15 is not taken as seconds,
    // and parse_offset then rejects it as unexpected text.
    if (extended ? in.next_is(':') : in.next_is_digit()) {
      if (extended) in.skip(1);
      time.second = in.require_digits(2, "expected two-digit seconds");
      if (in.next_is('.') || in.next_is(',')) {
        in.skip(1);
        if (!in.next_is_digit()) reject("expected digits after the decimal sign");
        // Digits beyond microseconds are dropped, not rounded.
        for (int scale = 100000; in.next_is_digit(); scale /= 10) {
          // From the seventh digit on `scale` is 0, so further digits are consumed but add
          // nothing: .1234567 gives 123456.
          const int digit = *in.digits(1);
          time.microsecond += digit * scale;
        }
      }
    }
  }
  // A leap second written as 23:59:60 is rejected here, as DateTime seconds end at 59.
  if (time.hour > 24 || time.minute > 59 || time.second > 59) reject("time out of range");
  if (time.hour == 24 && (time.minute != 0 || time.second != 0 || time.microsecond != 0)) {
    reject("hour 24 is allowed only as 24:00");
  }
  return time;
}

std::optional<int> parse_offset(Cursor& in) {
  // No offset at all is kept apart from Z, which gives an offset of 0.
  if (in.at_end()) return std::nullopt;
  if (in.next_is('Z')) {
    in.skip(1);
    return 0;
  }
  if (!in.next_is('+') && !in.next_is('-')) reject("unexpected text after the time");
  const int sign = in.next_is('-') ? -1 : 1;
  in.skip(1);
  const int hours = in.require_digits(2, "expected two-digit offset hours");
  int minutes = 0;
  if (in.next_is(':')) {
    in.skip(1);
    minutes = in.require_digits(2, "expected two-digit offset minutes");
  } else if (in.next_is_digit()) {
    minutes = in.require_digits(2, "expected two-digit offset minutes");
  }
  if (hours > 23 || minutes > 59) reject("offset out of range");
  // The sign covers hours and minutes alike: -05:30 gives -(18000 + 1800) = -19800 seconds.
  return sign * (hours * 3600 + minutes * 60);
}

DateTime parse_datetime(std::string_view text) {
  // Must come first, because skip_character relies on valid UTF-8 to step over a separator of
  // several bytes.
  if (!base::is_valid_utf8(text)) reject("not valid UTF-8");
  Cursor in(text);
  const Date date = parse_date(in);
  DateTime result;
  result.year = date.year;
  result.month = date.month;
  result.day = date.day;
  if (in.at_end()) return result;

  in.skip_character();  // the separator: any one character
  if (in.at_end()) reject("expected a time after the separator");
  const TimeOfDay time = parse_time(in);
  // The offset is only recorded, not applied: the date and time stay as written in the text.
  result.utc_offset_seconds = parse_offset(in);
  if (!in.at_end()) reject("unexpected text at the end");

  result.hour = time.hour;
  result.minute = time.minute;
  result.second = time.second;
  result.microsecond = time.microsecond;
  // Hour 24 is midnight at the end of the day, stored as hour 0 of the next: 2024-12-31T24:00
  // becomes 2025-01-01 00:00. After 9999-12-31 there is no next day in range, so that text is
  // rejected.
  if (time.hour == 24) {
    const Date next_day = in_range(date_from_days(days_from_date(date) + 1));
    result.year = next_day.year;
    result.month = next_day.month;
    result.day = next_day.day;
    result.hour = 0;
  }
  return result;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `lower_prefix` must be in lower case, since only `text` is folded, and only its ASCII letters.
bool starts_with_ignoring_case(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    const char c =
        text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != lower_prefix[i]) return false;
  }
  return true;
}

Uuid parse_uuid(std::string_view text) {
  constexpr std::string_view kUrnPrefix = "urn:uuid:";
  constexpr std::size_t kHexDigits = 32;
  // The prefix goes before the braces do, so urn:uuid:{...} is accepted, while a prefix inside
  // braces fails at its first letter.
  if (starts_with_ignoring_case(text, kUrnPrefix)) text.remove_prefix(kUrnPrefix.size());
  if (!text.empty() && text.front() == '{') {
    if (text.size() < 2 || text.back() != '}') reject("unmatched brace");
    text = text.substr(1, text.size() - 2);
  }
  Uuid uuid;
  std::size_t count = 0;
  for (const char c : text) {
    // Hyphens are skipped wherever they stand; their number and places are not checked.
    if (c == '-') continue;
    const int value = hex_value(c);
    if (value < 0) reject("not a hexadecimal digit");
    // Checked before the write, as a 33rd digit would index past the 16 bytes.
    if (count == kHexDigits) reject("more than 32 hexadecimal digits");
    auto& byte = uuid.bytes[count / 2];
    // Two digits fill a byte, high half first: for a5 it becomes 0x0a, then 0xa5.
    byte = static_cast<std::uint8_t>((byte << 4) | value);
    ++count;
  }
  if (count != kHexDigits) reject("fewer than 32 hexadecimal digits");
  return uuid;
}

template <typename Parse>
auto parse_or_throw(Parse parse, std::string_view text, const char* what) {
  // Catches Rejected alone; other exceptions, such as a failed allocation, pass through unchanged.
  try {
    return parse(text);
  } catch (const Rejected& rejected) {
    throw std::runtime_error(std::string(what) + " " + quoted(text) + ": " + rejected.what());
  }
}

const char* kind_name(const Value& value) {
  // The names must stand in the order of the alternatives of Value::Kind. The assertion below
  // catches a wrong count, but not a wrong order.
  constexpr const char* kNames[] = {"nil",
                                    "a boolean",
                                    "a whole number",
                                    "a floating-point number",
                                    "text",
                                    "a byte string",
                                    "a list",
                                    "a map",
                                    "a point in time",
                                    "an extension value",
                                    "a date-time",
                                    "a UUID"};
  static_assert(std::size(kNames) == std::variant_size_v<Value::Kind>);
  return kNames[value.kind.index()];
}

template <typename Parse>
Value parse_tagged(const Value& tagged, const char* key, Parse parse) {
  const std::string what = std::string("invalid ") + key + " value";
  const auto* text = tagged.get_if<std::string>();
  if (text == nullptr) throw std::runtime_error(what + ": " + kind_name(tagged) + ", not text");
  return parse_or_throw(parse, *text, what.c_str());
}

}  // namespace

Value msgpack_decode(Map map) {
  // The date-time tag is looked up first and wins if both are present. Once a tag is found, the
  // map's other entries are dropped, and a tagged value that is not valid text throws instead of
  // leaving the map as it is.
  if (const Value* tagged = map.find("__datetime__")) {
    return parse_tagged(*tagged, "__datetime__", parse_datetime);
  }
  if (const Value* tagged = map.find("__uuid__")) {
    return parse_tagged(*tagged, "__uuid__", parse_uuid);
  }
  return Value(std::move(map));
}

DateTime parse_iso8601_datetime(std::string_view text) {
  return parse_or_throw(parse_datetime, text, "invalid ISO 8601 date-time");
}

Uuid parse_uuid_text(std::string_view text) {
  return parse_or_throw(parse_uuid, text, "invalid UUID text");
}

}  // namespace vandrel::link
