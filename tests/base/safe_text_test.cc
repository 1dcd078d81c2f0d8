// The one rule of what outside text may show as it is, in its two forms: escapes (the log,
// renderings) and stand-ins (quotes in failure texts).

#include "base/safe_text.h"

#include <gtest/gtest.h>

#include <string>

namespace vandrel::base {
namespace {

TEST(SafeTextTest, EachCharacterThatMattersIsShownOrReplacedTheSameWayEverywhere) {
  struct Case {
    const char* name;
    std::string text;
    std::string escaped;  // as the log and renderings write it
    std::string quoted;   // as a failure text quotes it, within its single quotes
  };
  const Case cases[] = {
      {"printable ASCII, quotes and backslash", "a 'b' \"c\" \\ ~", "a 'b' \"c\" \\ ~", "a 'b' \"c\" \\ ~"},
      {"letters beyond ASCII", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"tab, line feed, carriage return", "a\tb\nc\rd", "a\\tb\\nc\\rd", "a?b?c?d"},
      {"NUL and escape (C0)", std::string("\0\x1b[2J", 5), "\\x00\\x1b[2J", "??[2J"},
      {"DEL", "\x7f", "\\x7f", "?"},
      {"next line and CSI (C1)", "\xc2\x85\xc2\x9b", "\\x85\\x9b", "??"},
      {"no-break space and soft hyphen", "\xc2\xa0\xc2\xad", "\\xa0\\xad", "??"},
      {"line and paragraph separators", "\xe2\x80\xa8\xe2\x80\xa9", "\\u2028\\u2029", "??"},
      {"right-to-left override and pop", "\xe2\x80\xae" "abc" "\xe2\x80\xac", "\\u202eabc\\u202c", "?abc?"},
      {"right-to-left isolate and mark", "\xe2\x81\xa7\xe2\x80\x8f", "\\u2067\\u200f", "??"},
      {"Arabic letter mark", "\xd8\x9c", "\\u061c", "?"},
      {"zero-width space and byte order mark", "\xe2\x80\x8b\xef\xbb\xbf", "\\u200b\\ufeff", "??"},
      {"private use and noncharacter", "\xee\x80\x80\xef\xbf\xbe", "\\ue000\\ufffe", "??"},
      {"tag character", "\xf3\xa0\x80\x81", "\\U000e0001", "?"},
      {"stray bytes", "a\xff\x80z", "a\\xff\\x80z", "a??z"},
      {"overlong form", "\xc0\xaf", "\\xc0\\xaf", "??"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", "???"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "????"},
      {"character cut at the end", "ok\xe2\x82", "ok\\xe2\\x82", "ok??"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escaped(c.text), c.escaped);
    EXPECT_EQ(quote_for_message(c.text), "'" + c.quoted + "'");
  }
}

TEST(SafeTextTest, AQuoteShowsFortyUnitsAtMost) {
  EXPECT_EQ(quote_for_message(std::string(40, 'x')), "'" + std::string(40, 'x') + "'");
  EXPECT_EQ(quote_for_message(std::string(41, 'x')), "'" + std::string(40, 'x') + "...'");
  // Counted in characters, a stray byte as one: the cut never splits a character.
  std::string euros;
  for (int i = 0; i < 41; ++i) euros += "\xe2\x82\xac";
  EXPECT_EQ(quote_for_message(euros), "'" + euros.substr(0, 120) + "...'");
  EXPECT_EQ(quote_for_message(std::string(41, '\xff')), "'" + std::string(40, '?') + "...'");
  EXPECT_EQ(quote_for_message(""), "''");
}

TEST(SafeTextTest, WalkingStopsWhenAskedAndCoversEveryByteOtherwise) {
  const std::string text = "a\xff\xc3\xa9z";
  std::string seen;
  walk_text(text, [&seen](const TextUnit& unit) { seen.append(unit.bytes); });
  EXPECT_EQ(seen, text);
  int units = 0;
  walk_text(text, [&units](const TextUnit&) { return ++units < 2; });
  EXPECT_EQ(units, 2);
}

}  // namespace
}  // namespace vandrel::base
