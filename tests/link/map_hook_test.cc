/*
 * Checks how maps carrying a __datetime__ or __uuid__ key turn into DateTime and Uuid values, and
 * which texts the two parsers behind those values accept. The map tests go through msgpack_decode
 * and also fix the exact failure wording, while the parser tables call parse_iso8601_datetime and
 * parse_uuid_text directly. Tables of good input catch exceptions row by row, so one bad row does
 * not hide the rest; tables of bad input collect the message through failure_of.
 */
#include "link/map_hook.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>

namespace vandrel::link {

// Readable failure output for the parser tables.
static void PrintTo(const DateTime& t, std::ostream* os) {
  *os << t.year << '-' << t.month << '-' << t.day << ' ' << t.hour << ':' << t.minute << ':'
      << t.second << '.' << t.microsecond;
  // No offset and an offset of 0 are different values, so 0 is printed as "offset 0s"; without
  // that, a mismatch between the two would print identically on both sides.
  if (t.utc_offset_seconds) *os << " offset " << *t.utc_offset_seconds << 's';
}

namespace {

Value text(std::string s) { return Value(std::move(s)); }
// Gives the entry a text key. Rows that need a byte-string key spell out MapEntry with Bytes,
// because the hook tells the two kinds apart.
MapEntry entry(std::string key, Value value) {
  return MapEntry{Value(std::move(key)), std::move(value)};
}

// The digits of 12345678-9abc-def0-1234-56789abcdef0 taken in pairs from left to right, which is
// the byte order the hook and parser tables expect.
const Uuid kUuid{{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x12, 0x34, 0x56, 0x78, 0x9a,
                  0xbc, 0xde, 0xf0}};

// The failure text of `action`, or a note that it did not fail.
template <typename Action>
std::string failure_of(Action action) {
  // Only std::runtime_error is turned into text. An exception of another type outside that family
  // escapes and fails the test, so the tables of bad input fix the failure type as well.
  try {
    action();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  // This text does not start with "invalid", so neither the exact comparisons nor the prefix
  // checks below can mistake it for an expected failure.
  return "(no failure)";
}

TEST(MapHook, ConvertsTaggedMapsAndLeavesOthersAlone) {
  const DateTime noon{2023, 5, 17, 12, 0, 0, 0, std::nullopt};
  const Map plain{{entry("IP", text("192.0.2.10")), entry("PORT", Integer{false, 700})}};
  // Expected to come back unchanged: the characters match a tag, but the key is bytes and not
  // text.
  const Map byte_key{{MapEntry{Bytes{"__datetime__"}, text("2023-05-17T12")}}};
  struct Case {
    const char* name;
    Map map;
    Value expected;
  };
  // When both tags are present, the date-time wins even though the UUID entry comes first, so
  // precedence follows the key and not the position. A byte-string __datetime__ does not take part
  // in that choice, which leaves the UUID to be converted. A tagged map is replaced whole, and its
  // other entries, such as "x", are dropped.
  const Case cases[] = {
      {"date-time", Map{{entry("__datetime__", text("2023-05-17T12"))}}, noon},
      {"both keys give a date-time",
       Map{{entry("__uuid__", text("12345678-9abc-def0-1234-56789abcdef0")),
            entry("__datetime__", text("2023-05-17T12"))}},
       noon},
      {"UUID with further entries",
       Map{{entry("x", Nil{}), entry("__uuid__", text("123456789abcdef0123456789abcdef0"))}},
       kUuid},
      {"byte-string key never matches", byte_key, byte_key},
      {"byte-string __datetime__ beside a text __uuid__",
       Map{{MapEntry{Bytes{"__datetime__"}, text("2023-05-17T12")},
            entry("__uuid__", text("123456789abcdef0123456789abcdef0"))}},
       kUuid},
      {"plain map", plain, plain},
      {"empty map", Map{}, Map{}},
      {"key that only resembles a tag", Map{{entry("__datetime", text("2023"))}},
       Map{{entry("__datetime", text("2023"))}}},
  };
  for (const auto& c : cases) {
    try {
      EXPECT_EQ(msgpack_decode(c.map), c.expected) << c.name;
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
    }
  }
}

TEST(MapHook, FailureNamesTheKeyAndTheText) {
  struct Case {
    Map map;
    std::string expected;
  };
  // The kind of the value is checked before its text, so 16 raw bytes are refused as a UUID. In
  // quoted text each control character or line separator becomes one '?', however many bytes it
  // takes: C2 8A and E2 80 A8 both give a single mark. Text is cut after 40 characters, so 50 z's
  // show as 40 and "...". The literals are split after \x8A and \x9B because a hex escape would
  // otherwise swallow the following letter as another digit.
  const Case cases[] = {
      {Map{{entry("__datetime__", Integer{false, 5})}},
       "invalid __datetime__ value: a whole number, not text"},
      {Map{{entry("__uuid__", Bytes{"0123456789abcdef"})}},
       "invalid __uuid__ value: a byte string, not text"},
      {Map{{entry("__datetime__", text("2023-02-29"))}},
       "invalid __datetime__ value '2023-02-29': no such day in that month"},
      {Map{{entry("__uuid__", text("1234"))}},
       "invalid __uuid__ value '1234': fewer than 32 hexadecimal digits"},
      {Map{{entry("__datetime__", text("line\nbreak"))}},
       "invalid __datetime__ value 'line?break': expected a four-digit year"},
      // C1 controls and the line separator end a line or drive a terminal as a line feed does.
      {Map{{entry("__uuid__", text("123UI63\xC2\x8A" "a\xE2\x80\xA8" "b\xC2\x9B" "c"))}},
       "invalid __uuid__ value '123UI63?a?b?c': not a hexadecimal digit"},
      {Map{{entry("__uuid__", text(std::string(50, 'z')))}},
       "invalid __uuid__ value '" + std::string(40, 'z') + "...': not a hexadecimal digit"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of([&] { msgpack_decode(c.map); }), c.expected);
  }
}

TEST(ParseIso8601, AcceptsCalendarAndWeekDatesWithTimesAndOffsets) {
  struct Case {
    const char* text;
    DateTime expected;
  };
  const std::nullopt_t none = std::nullopt;
  // Week 1 of 2020 starts on Monday 2019-12-30, so 2020-W53-5 lies 52 * 7 + 4 = 368 days later, on
  // 2021-01-01. The separator is one character and not one byte, hence the rows with two, three
  // and four byte characters. Rounding 9999-12-31T23:59:59.9999999 would carry into year 10000,
  // while dropping digits keeps 999999. Offsets are signed seconds: -0530 is -(5 * 3600 + 30 * 60)
  // = -19800. Z and -00:00 both give 0, which differs from no offset.
  const Case cases[] = {
      // Dates alone: midnight, no offset; missing parts are 1.
      {"2023", {2023, 1, 1, 0, 0, 0, 0, none}},
      {"2023-05", {2023, 5, 1, 0, 0, 0, 0, none}},
      {"2023-05-17", {2023, 5, 17, 0, 0, 0, 0, none}},
      {"20230517", {2023, 5, 17, 0, 0, 0, 0, none}},
      {"2024-02-29", {2024, 2, 29, 0, 0, 0, 0, none}},
      {"2000-02-29", {2000, 2, 29, 0, 0, 0, 0, none}},
      {"0001-01-01", {1, 1, 1, 0, 0, 0, 0, none}},
      // Week dates: week 1 holds the first Thursday, so it may start in the year before.
      {"2023-W01", {2023, 1, 2, 0, 0, 0, 0, none}},
      {"2023W01", {2023, 1, 2, 0, 0, 0, 0, none}},
      {"2023-W01-7", {2023, 1, 8, 0, 0, 0, 0, none}},
      {"2023W017", {2023, 1, 8, 0, 0, 0, 0, none}},
      {"2020-W01-1", {2019, 12, 30, 0, 0, 0, 0, none}},
      {"2020-W53-5", {2021, 1, 1, 0, 0, 0, 0, none}},
      {"2015-W53-7", {2016, 1, 3, 0, 0, 0, 0, none}},
      {"9999-W52-5", {9999, 12, 31, 0, 0, 0, 0, none}},
      // Times in extended and basic form, with any one separator character.
      {"2023-05-17T10", {2023, 5, 17, 10, 0, 0, 0, none}},
      {"2023-05-17T10:30", {2023, 5, 17, 10, 30, 0, 0, none}},
      {"2023-05-17T1030", {2023, 5, 17, 10, 30, 0, 0, none}},
      {"2023-05-17 10:30:15", {2023, 5, 17, 10, 30, 15, 0, none}},
      {"20230517t103015", {2023, 5, 17, 10, 30, 15, 0, none}},
      {"2023-05-17é10:30", {2023, 5, 17, 10, 30, 0, 0, none}},
      {"2023-05-17→10:30", {2023, 5, 17, 10, 30, 0, 0, none}},
      {"2023-05-17🕐10:30", {2023, 5, 17, 10, 30, 0, 0, none}},
      {"2023-W01-1T12:00Z", {2023, 1, 2, 12, 0, 0, 0, 0}},
      {"2023-05T10", {2023, 5, 1, 10, 0, 0, 0, none}},
      // Fractions: up to microseconds, further digits dropped without rounding.
      {"2023-05-17T10:30:15.5", {2023, 5, 17, 10, 30, 15, 500000, none}},
      {"2023-05-17T10:30:15,123456789", {2023, 5, 17, 10, 30, 15, 123456, none}},
      {"2023-05-17T10:30:15.000001", {2023, 5, 17, 10, 30, 15, 1, none}},
      {"9999-12-31T23:59:59.9999999", {9999, 12, 31, 23, 59, 59, 999999, none}},
      // Offsets.
      {"2023-05-17T10:30Z", {2023, 5, 17, 10, 30, 0, 0, 0}},
      {"2023-05-17T10:30+02", {2023, 5, 17, 10, 30, 0, 0, 7200}},
      {"2023-05-17T103015-0530", {2023, 5, 17, 10, 30, 15, 0, -19800}},
      {"2023-05-17T10:30:15.25+05:45", {2023, 5, 17, 10, 30, 15, 250000, 20700}},
      {"2023-05-17T10-00:00", {2023, 5, 17, 10, 0, 0, 0, 0}},
      {"2023-05-17T10+23:59", {2023, 5, 17, 10, 0, 0, 0, 86340}},
      // 24:00 is the start of the next day.
      {"2023-05-17T24:00", {2023, 5, 18, 0, 0, 0, 0, none}},
      {"2023-12-31T24:00:00Z", {2024, 1, 1, 0, 0, 0, 0, 0}},
      {"2024-02-28T24", {2024, 2, 29, 0, 0, 0, 0, none}},
      {"2023-02-28T2400", {2023, 3, 1, 0, 0, 0, 0, none}},
      {"2023-01-31T24:00:00.000", {2023, 2, 1, 0, 0, 0, 0, none}},
  };
  for (const auto& c : cases) {
    try {
      EXPECT_EQ(parse_iso8601_datetime(c.text), c.expected) << c.text;
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

TEST(ParseIso8601, RejectsEverythingElse) {
  // Many rows sit one step from an accepted form. 2023-0517 and T10:3015 mix basic and extended
  // style, and a fraction needs seconds before it. Hour 24 is allowed only with everything after
  // it zero, and not where the next day would fall in year 10000. 9999-W52-7 fails for the same
  // reason, two days after the accepted 9999-W52-5. 2023 has no week 53. The octal escape \377
  // ends after three digits, so the 10 behind it stays text.
  const char* const cases[] = {
      "",
      "T10:30",
      "10:30",
      "202",
      "0000-01-01",
      "2023-13-01",
      "2023-00-10",
      "2023-02-29",
      "1900-02-29",
      "2023-04-31",
      "2023-05-00",
      "2023-5-17",
      "2023-05-1",
      "202305",
      "2023-0517",
      "2023-05-17T",
      "2023-05-17T1",
      "2023-05-17T10:3",
      "2023-05-17T25:00",
      "2023-05-17T23:60",
      "2023-05-17T23:59:60",
      "2023-05-17T24:01",
      "2023-05-17T24:00:00.1",
      "9999-12-31T24:00",
      "2023-05-17T10:30.5",
      "2023-05-17T10:30:15.",
      "2023-05-17T10:30:15,",
      "2023-05-17T10:3015",
      "2023-05-17T1030:15",
      "2023-05-17T10:30:15 ",
      "2023-05-17  10:30",
      "2023-05-17Z",
      "2023-05-17T10:30Zx",
      "2023-05-17T10:30z",
      "2023-05-17T10:30+24",
      "2023-05-17T10:30+05:60",
      "2023-05-17T10:30+5",
      "2023-05-17T10:30+05:3",
      "2023-05-17T10:30+053",
      "2023-05-17T10:30+05:30:00",
      "2023-W00",
      "2023-W53",
      "2023-W01-0",
      "2023-W01-8",
      "2023-W1",
      "2023W01-1",
      "9999-W52-7",
      "2023-05-17\37710:30",  // not UTF-8
      "\xef\xbc\x92\xef\xbc\x90\xef\xbc\x92\xef\xbc\x93",  // full-width digits
  };
  for (const char* text : cases) {
    const std::string failure = failure_of([&] { parse_iso8601_datetime(text); });
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It leaves the reason after the quoted input open, and the whole message is printed on a
    // mismatch.
    EXPECT_EQ(failure.rfind("invalid ISO 8601 date-time '", 0), 0U) << text << ": " << failure;
  }
}

TEST(ParseUuidText, AcceptsTheUsualForms) {
  // Hyphens are ignored wherever they stand, as the last row shows with groups of four and one at
  // the end. Letter case does not matter in the digits or in the urn:uuid: prefix.
  const char* const cases[] = {
      "12345678-9abc-def0-1234-56789abcdef0",
      "123456789abcdef0123456789abcdef0",
      "123456789ABCDEF0123456789ABCDEF0",
      "{12345678-9abc-def0-1234-56789abcdef0}",
      "urn:uuid:12345678-9abc-def0-1234-56789abcdef0",
      "URN:UUID:12345678-9ABC-DEF0-1234-56789ABCDEF0",
      "1234-5678-9abc-def0-1234-5678-9abc-def0-",
  };
  for (const char* text : cases) {
    try {
      EXPECT_EQ(parse_uuid_text(text), kUuid) << text;
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

TEST(ParseUuidText, RejectsEverythingElse) {
  // Braces must come as one matching pair and cannot be combined with the urn:uuid: prefix, and
  // uuid: alone is no prefix. Surrounding spaces are not trimmed. Once the hyphens are gone,
  // exactly 32 digits must remain, so 31 and 33 both fail.
  const char* const cases[] = {
      "",
      "12345678-9abc-def0-1234-56789abcdef",    // 31 digits
      "12345678-9abc-def0-1234-56789abcdef01",  // 33 digits
      "12345678-9abc-def0-1234-56789abcdefg",
      "{12345678-9abc-def0-1234-56789abcdef0",
      "12345678-9abc-def0-1234-56789abcdef0}",
      "{{12345678-9abc-def0-1234-56789abcdef0}}",
      " 12345678-9abc-def0-1234-56789abcdef0",
      "uuid:12345678-9abc-def0-1234-56789abcdef0",
      "{urn:uuid:12345678-9abc-def0-1234-56789abcdef0}",
      "urn:uuid:",
      "0x123456789abcdef0123456789abcdef0",
  };
  for (const char* text : cases) {
    const std::string failure = failure_of([&] { parse_uuid_text(text); });
    EXPECT_EQ(failure.rfind("invalid UUID text '", 0), 0U) << text << ": " << failure;
  }
}

}  // namespace
}  // namespace vandrel::link
