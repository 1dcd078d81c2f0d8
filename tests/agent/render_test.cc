/*
 * Checks how link values are turned into text that looks like Python literals. Most tests are
 * tables: a value goes through `render`, `render_bare_text` or `render_limited`, and the result is
 * compared with the exact expected string. The first half pins the form of each value kind and the
 * escaping of text; the second half pins what happens to malformed UTF-8 and to renderings that
 * reach the size limit.
 */
#include "agent/render.h"

#include <gtest/gtest.h>

#include <limits>

namespace vandrel::agent {
namespace {

using link::Bytes;
using link::List;
using link::Map;
using link::MapEntry;
using link::Value;

// Stops at the first zero byte of the literal, so text that holds a zero must come in as a
// `std::string` through the overload below.
Value text(const char* s) { return std::string(s); }
Value text(std::string s) { return s; }

// Gives the visible escape of byte 1, four characters a time, so `limit / 4` of them fill a limit
// that is a multiple of four.
std::string repeat_escape(std::size_t times) {
  std::string escapes;
  for (std::size_t i = 0; i < times; ++i) escapes += "\\x01";
  return escapes;
}

TEST(Render, WritesValuesAsOperatorsReadThem) {
  struct Case {
    const char* name;
    Value value;
    const char* expected;
  };
  // Text is put in single quotes unless it holds a single quote and no double quote. An integer is
  // a sign flag and a magnitude, which is how both -2^63 and 2^64-1 fit. A negative offset is
  // written as Python normalises it: -3600 s is one day back plus 86400 - 3600 = 82800 s. The
  // `"\xAE" "b"` literal is split because `b` would otherwise be read as a further hex digit.
  const Case cases[] = {
      {"plain text", text("192.0.2.10"), "'192.0.2.10'"},
      {"empty text", text(""), "''"},
      {"two double quotes", text("\"\""), "'\"\"'"},
      {"single quote only switches to double quotes", text("it's"), "\"it's\""},
      {"both quotes keep single quotes", text("it's \"x\""), "'it\\'s \"x\"'"},
      {"backslash doubled", text("a\\b"), "'a\\\\b'"},
      {"tab, line feed, carriage return", text("a\tb\nc\rd"), "'a\\tb\\nc\\rd'"},
      {"other controls", text("\x01\x1b[31m\x7f"), "'\\x01\\x1b[31m\\x7f'"},
      {"non-ASCII letters unchanged", text("Grüße, 東京"), "'Grüße, 東京'"},
      {"C1 control and no-break space", text("\xC2\x85\xC2\xA0"), "'\\x85\\xa0'"},
      {"bidirectional override", text("a\xE2\x80\xAE" "b"), "'a\\u202eb'"},
      {"line separator", text("\xE2\x80\xA8"), "'\\u2028'"},
      {"private use beyond the BMP", text("\xF3\xB0\x80\x80"), "'\\U000f0000'"},
      {"whole numbers", link::make_integer(700), "700"},
      {"negative", link::make_integer(-5), "-5"},
      {"largest", link::Integer{false, std::numeric_limits<std::uint64_t>::max()}, "18446744073709551615"},
      {"smallest", link::Integer{true, 9223372036854775808u}, "-9223372036854775808"},
      {"empty map", Map{}, "{}"},
      {"map in its order", Map{{MapEntry{text("PORT"), link::make_integer(700)}, MapEntry{text("IP"), text("192.0.2.10")}}},
       "{'PORT': 700, 'IP': '192.0.2.10'}"},
      {"list of address entries",
       List{Map{{MapEntry{text("IP"), text("192.0.2.10")}, MapEntry{text("PORT"), text("700")}}},
            Map{{MapEntry{text("IP"), text("")}, MapEntry{text("PORT"), text("")}}}},
       "[{'IP': '192.0.2.10', 'PORT': '700'}, {'IP': '', 'PORT': ''}]"},
      {"empty list", List{}, "[]"},
      {"nil and booleans", List{link::Nil{}, true, false}, "[None, True, False]"},
      {"floats", List{1.0, 0.1, -2.5, 1e16, 1e15, 1.5e-5, 0.0001, 123456.789}, "[1.0, 0.1, -2.5, 1e+16, 1000000000000000.0, 1.5e-05, 0.0001, 123456.789]"},
      {"bytes", Bytes{std::string("a'\x00\xff\\", 5)}, "b\"a'\\x00\\xff\\\\\""},
      {"bytes key", Map{{MapEntry{Bytes{"IP"}, text("x")}}}, "{b'IP': 'x'}"},
      {"date-time without offset", link::DateTime{2024, 3, 9, 14, 2, 0, 0, std::nullopt}, "datetime.datetime(2024, 3, 9, 14, 2)"},
      {"date-time in UTC", link::DateTime{2024, 3, 9, 0, 0, 5, 42, 0},
       "datetime.datetime(2024, 3, 9, 0, 0, 5, 42, tzinfo=datetime.timezone.utc)"},
      {"date-time behind UTC", link::DateTime{2024, 3, 9, 1, 2, 3, 0, -3600},
       "datetime.datetime(2024, 3, 9, 1, 2, 3, tzinfo=datetime.timezone(datetime.timedelta(days=-1, seconds=82800)))"},
      {"UUID", link::Uuid{{0x12, 0x34, 0x56, 0x78, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x12, 0x34, 0x56, 0x78}},
       "UUID('12345678-1234-5678-9abc-def012345678')"},
      {"point in time", link::Timestamp{1700000000, 5}, "Timestamp(seconds=1700000000, nanoseconds=5)"},
      {"extension", link::Extension{5, "\x01"}, "ExtType(code=5, data=b'\\x01')"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render(c.value), c.expected) << c.name;
  }
}

// With no quotes around the text, neither quotes nor backslashes need escaping, so a backslash in
// the input looks the same as one that starts an escape.
TEST(Render, BareTextKeepsQuotesButEscapesWhatIsNotPrintable) {
  EXPECT_EQ(render_bare_text(""), "");
  EXPECT_EQ(render_bare_text("it's \"x\" a\\b"), "it's \"x\" a\\b");
  EXPECT_EQ(render_bare_text("a\nb\x1b"), "a\\nb\\x1b");
}

// Valid characters around a bad sequence stay as they are, and each byte of the bad one gets its
// own escape: in the third case é survives while the 0xff and the lone lead byte after it are
// escaped.
TEST(Render, TextThatIsNotUtf8IsShownByteForByteWithoutReadingPastItsEnd) {
  // Cut sequences at the very end are where a reader that trusts lead bytes runs past the text.
  const std::pair<std::string, std::string> cases[] = {
      {"\xf0", "'\\xf0'"},
      {"ok\xe2\x82", "'ok\\xe2\\x82'"},
      {"\xc3\xa9\xff\xc3", "'\xc3\xa9\\xff\\xc3'"},
      {"\xed\xa0\x80", "'\\xed\\xa0\\x80'"},  // a surrogate
  };
  // `text` here hides the helper of that name, so the value is built directly.
  for (const auto& [text, shown] : cases) {
    EXPECT_EQ(render(link::Value(text)), shown);
  }
}

TEST(Render, RenderingsAreCutAtTheirLimitOnACharacterBoundary) {
  const std::size_t limit = kRenderedLimit;
  struct Case {
    const char* name;
    std::string rendered;
    std::string expected;
  };
  // The limit counts bytes of the rendering, quotes included but not the three dots. With limit 4,
  // the opening quote and one é take 3 bytes; a second é would make 5, so the cut falls after the
  // first.
  const Case cases[] = {
      {"text that just fits", render(text(std::string(limit - 2, 'x'))), "'" + std::string(limit - 2, 'x') + "'"},
      {"one byte more loses its closing quote", render(text(std::string(limit - 1, 'x'))),
       "'" + std::string(limit - 1, 'x') + "..."},
      {"bare text of escapes", render_bare_text(std::string(5000, '\x01')), repeat_escape(limit / 4) + "..."},
      {"a character is never split", render_limited(text("\xC3\xA9\xC3\xA9\xC3\xA9"), 4), "'\xC3\xA9..."},
      {"limit 0", render_limited(List{}, 0), "..."},
      {"within the limit", render_limited(List{}, 2), "[]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.rendered, c.expected) << c.name;
  }
}

TEST(Render, ValuesThatRenderTenTimesTheirBytesStopAtTheLimit) {
  // 4095 extension values of three bytes each: some 12 KiB of payload, 130 KiB rendered whole.
  const List extensions(4095, link::Extension{-128, std::string(1, '\0')});
  const std::string rendered = render(extensions);
  // The 3 is the closing dots, added once after a rendering that fills the limit exactly.
  EXPECT_EQ(rendered.size(), kRenderedLimit + 3);
  EXPECT_TRUE(rendered.starts_with("[ExtType(code=-128, data=b'\\x00'), ExtType(code=-128, "));
  EXPECT_TRUE(rendered.ends_with("..."));
  // Nesting and maps stop as well.
  const Map nested{{link::MapEntry{text("k"), List{extensions, extensions}}}};
  // The cut inside the inner list ends the outer list and the map too: no closing brackets or
  // further dots follow.
  EXPECT_EQ(render(nested).size(), kRenderedLimit + 3);
}

}  // namespace
}  // namespace vandrel::agent
