// The UTF-8 walker every reader of text stands on: which bytes start a well-formed character, the
// code points they give, and slicing by characters.

#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vandrel::base {
namespace {

// Feeds byte strings to the UTF-8 functions and compares what comes back with tables of expected
// results. The first test takes one character per row through length, code point and validity, so
// the three must agree on where a character is well formed. The second puts bad bytes after good
// ones and checks the error text, and the third measures and cuts a mixed-width string by
// character position. The tests share no state and can run in any order.
TEST(Utf8Test, SequenceLengthAcceptsWellFormedCharactersAndNothingElse) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t length;  // of the character at byte 0; 0 for none
    char32_t code_point;
  };
  const Case cases[] = {
      {"ASCII", "A", 1, U'A'},
      {"NUL", std::string(1, '\0'), 1, 0},
      {"two bytes, lowest", "\xc2\x80", 2, 0x80},
      {"two bytes, highest", "\xdf\xbf", 2, 0x7ff},
      {"three bytes, lowest", "\xe0\xa0\x80", 3, 0x800},
      {"three bytes, last before the surrogates", "\xed\x9f\xbf", 3, 0xd7ff},
      {"three bytes, first after the surrogates", "\xee\x80\x80", 3, 0xe000},
      {"three bytes, highest", "\xef\xbf\xbf", 3, 0xffff},
      {"four bytes, lowest", "\xf0\x90\x80\x80", 4, 0x10000},
      {"four bytes, highest code point", "\xf4\x8f\xbf\xbf", 4, 0x10ffff},
      {"overlong two bytes (C0)", "\xc0\xaf", 0, 0},
      {"overlong two bytes (C1)", "\xc1\xbf", 0, 0},
      {"overlong three bytes", "\xe0\x9f\xbf", 0, 0},
      {"overlong four bytes", "\xf0\x8f\xbf\xbf", 0, 0},
      {"surrogate, first", "\xed\xa0\x80", 0, 0},
      {"surrogate, last", "\xed\xbf\xbf", 0, 0},
      {"above U+10FFFF", "\xf4\x90\x80\x80", 0, 0},
      {"lead byte F5", "\xf5\x80\x80\x80", 0, 0},
      {"lead byte FF", "\xff", 0, 0},
      {"stray continuation byte", "\x80", 0, 0},
      {"two-byte character cut", "\xc3", 0, 0},
      {"three-byte character cut after two", "\xe2\x80", 0, 0},
      {"four-byte character cut after three", "\xf0\x9f\x98", 0, 0},
      {"continuation replaced by ASCII", "\xe2\x41\x80", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_sequence_length(c.bytes, 0), c.length);
    // The length, not the code point, marks a rejected row: NUL is accepted with length 1 and code
    // point 0, while a rejected row's 0 is a filler that is never compared.
    if (c.length != 0) {
      EXPECT_EQ(utf8_code_point(c.bytes, 0, c.length), c.code_point);
      // Keeps the table honest: with bytes left over after the character, the validity check below
      // would judge more than the row describes.
      EXPECT_EQ(c.length, c.bytes.size()) << "the case holds one character";
    }
    EXPECT_EQ(is_valid_utf8(c.bytes), c.length != 0);
  }
}

TEST(Utf8Test, ValidityLooksAtEveryCharacterNotOnlyTheFirst) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("caf\xc3\xa9 \xe2\x82"));   // cut at the end
  EXPECT_FALSE(is_valid_utf8("ok\xed\xa0\x80ok"));       // a surrogate inside
  EXPECT_THROW(require_utf8("\xff", "the thing"), std::runtime_error);
  try {
    // The first byte is fine and the bad one comes second, so the check has to get past a good
    // character. The message starts with the caller's name for the text.
    require_utf8("a\xc0\xaf", "settings.py");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "settings.py is not valid UTF-8");
  }
  EXPECT_NO_THROW(require_utf8("\xc3\xa9", "x"));
}

TEST(Utf8Test, LengthAndSliceCountCharactersNotBytes) {
  const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z";  // a é € 😀 z
  EXPECT_EQ(utf8_length(text), 5u);
  EXPECT_EQ(utf8_length(""), 0u);
  struct Case {
    std::size_t begin;
    std::size_t end;
    std::string_view slice;
  };
  // Positions count characters, with the end excluded. For 1..4 the slice skips the one byte of
  // "a" and takes 2 + 3 + 4 = 9 bytes. Ranges that are reversed or begin at the end give empty
  // text and do not throw.
  const Case cases[] = {
      {0, 1, "a"},
      {1, 2, "\xc3\xa9"},
      {1, 4, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {3, 5, "\xf0\x9f\x98\x80z"},
      {4, 100, "z"},                    // the end is clamped
      {5, 9, ""},                       // begins at the end
      {2, 2, ""},                       // empty range
      {3, 1, ""},                       // reversed
      {0, std::string_view::npos, text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.begin) + ".." + std::to_string(c.end));
    EXPECT_EQ(utf8_slice(text, c.begin, c.end), c.slice);
  }
}

}  // namespace
}  // namespace vandrel::base
