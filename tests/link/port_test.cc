/*
 * Checks convert_port, which turns a decoded Value into a port number from 0 to 65535, with one
 * table of values that must convert and one of values that must be refused. Whole numbers, floats
 * and decimal text can convert; other kinds of Value and numbers out of range end in a
 * std::runtime_error.
 */
#include "link/port.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

namespace vandrel::link {
namespace {

TEST(ConvertPort, AcceptsWholeNumbersInEveryForm) {
  struct Case {
    const char* name;
    Value port;
    std::uint16_t expected;
  };
  // The range applies to what is left of a float after cutting toward zero: 65535.99 becomes 65535
  // and -0.5 becomes 0, while -1.0 is refused below. Leading zeros do not make text octal: 000700
  // is 700, not 448.
  const Case cases[] = {
      {"whole number", make_integer(700), 700},
      {"lowest", make_integer(0), 0},
      {"highest", make_integer(65535), 65535},
      {"float loses its fraction", 700.9, 700},
      {"float just under the top", 65535.99, 65535},
      {"negative float fraction truncates to zero", -0.5, 0},
      {"text", std::string("700"), 700},
      {"text with blanks around", std::string("  700 "), 700},
      {"text with every ASCII blank", std::string("\t\n\v\f\r700\r\n"), 700},
      {"plus sign", std::string("+700"), 700},
      {"minus zero", std::string("-0"), 0},
      {"blanks before the sign", std::string(" +700"), 700},
      {"leading zeros", std::string("000700"), 700},
      {"highest as text", std::string("65535"), 65535},
  };
  for (const auto& c : cases) {
    // There is no try block here, so a refused value ends the test and the rows after it do not
    // run.
    EXPECT_EQ(convert_port(c.port), c.expected) << c.name;
  }
}

TEST(ConvertPort, RefusesAnythingElseNamingTheValue) {
  struct Case {
    const char* name;
    Value port;
    // Empty where the way the message shows the value is left open; such rows still need the word
    // "port" in it.
    std::optional<std::string> named;  // what the failure text must show
  };
  // Refused text must appear in single quotes just as it came, blanks included. The long run of
  // nines exceeds 64 bits, so parsing has to notice the overflow. The literal with the
  // non-breaking space is split because the escape \xA0 would otherwise take in the digits 700.
  const Case cases[] = {
      {"above the range", make_integer(65536), "65536"},
      {"negative", make_integer(-1), "-1"},
      {"largest whole number", Integer{false, std::numeric_limits<std::uint64_t>::max()},
       std::nullopt},
      {"negative float", -1.0, std::nullopt},
      {"float above the range", 65536.0, std::nullopt},
      {"NaN", std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      {"infinity", std::numeric_limits<double>::infinity(), std::nullopt},
      {"empty text", std::string(), "''"},
      {"blanks only", std::string("  "), "'  '"},
      {"sign only", std::string("+"), "'+'"},
      {"name", std::string("abc"), "'abc'"},
      {"fraction in text", std::string("1.5"), "'1.5'"},
      {"blank inside", std::string("7 00"), "'7 00'"},
      {"two double quotes", std::string("\"\""), "'\"\"'"},
      {"two signs", std::string("+-1"), "'+-1'"},
      {"sign after blank after sign", std::string("+ 1"), "'+ 1'"},
      {"hexadecimal", std::string("0x10"), "'0x10'"},
      {"negative text", std::string("-1"), "'-1'"},
      {"above the range as text", std::string("65536"), "'65536'"},
      {"too many digits to hold", std::string("99999999999999999999999"), std::nullopt},
      {"non-ASCII digit", std::string("\xD9\xA3"), std::nullopt},
      {"non-breaking space around", std::string("\xC2\xA0" "700"), std::nullopt},
      {"nil", Nil{}, std::nullopt},
      {"boolean", true, std::nullopt},
      {"list", List{make_integer(700)}, std::nullopt},
      {"byte string", Bytes{"700"}, std::nullopt},
  };
  for (const auto& c : cases) {
    try {
      const std::uint16_t port = convert_port(c.port);
      ADD_FAILURE() << c.name << ": converted to " << port;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("port"), std::string::npos)
          << c.name << ": " << e.what();
      if (c.named) {
        EXPECT_NE(std::string(e.what()).find(*c.named), std::string::npos)
            << c.name << ": " << e.what();
      }
    }
  }
}

}  // namespace
}  // namespace vandrel::link
