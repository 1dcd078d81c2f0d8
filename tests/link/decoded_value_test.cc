/*
 * Checks which decoded values count as empty and how a map lookup by text treats a key of another
 * kind. The two tests share no state, and each builds its values in place.
 */
#include "link/decoded_value.h"

#include <gtest/gtest.h>

#include <limits>

namespace vandrel::link {
namespace {

TEST(CountsAsEmpty, FollowsTheKindOfTheValue) {
  struct Case {
    const char* name;
    Value value;
    bool empty;
  };
  // A container is judged by its own length, so a list holding only nil is not empty. The last
  // four rows are default-constructed and still count as filled, unlike a zero number or an empty
  // text.
  const Case cases[] = {
      {"nil", Nil{}, true},
      {"false", false, true},
      {"true", true, false},
      {"zero", Integer{}, true},
      {"negative", make_integer(-1), false},
      {"largest whole number", Integer{false, std::numeric_limits<std::uint64_t>::max()}, false},
      {"float zero", 0.0, true},
      {"negative float zero", -0.0, true},
      {"float", 0.5, false},
      {"NaN", std::numeric_limits<double>::quiet_NaN(), false},
      {"empty text", std::string(), true},
      {"text", std::string("x"), false},
      {"empty bytes", Bytes{}, true},
      {"bytes", Bytes{std::string(1, '\0')}, false},
      {"empty list", List{}, true},
      {"list of nil", List{Nil{}}, false},
      {"empty map", Map{}, true},
      {"map", Map{{MapEntry{std::string("IP"), std::string()}}}, false},
      {"epoch timestamp", Timestamp{}, false},
      {"extension", Extension{}, false},
      {"date-time", DateTime{}, false},
      {"nil UUID", Uuid{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(counts_as_empty(c.value), c.empty) << c.name;
  }
}

TEST(MapFind, MatchesTextKeysOnly) {
  // The byte-string key has the same characters and comes first, so a lookup comparing characters
  // alone would return "bytes".
  const Map map{{MapEntry{Bytes{"IP"}, std::string("bytes")}, MapEntry{std::string("IP"), std::string("text")}}};
  ASSERT_NE(map.find("IP"), nullptr);
  EXPECT_EQ(map.find("IP")->as<std::string>(), "text");
  EXPECT_EQ(map.find("PORT"), nullptr);
}

}  // namespace
}  // namespace vandrel::link
