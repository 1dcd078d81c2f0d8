/*
 * Feeds hand-built MessagePack bytes to decode_payload and checks the Value that comes out or the
 * text of the std::runtime_error it throws. The tests go from single types to malformed input,
 * then to the limits on nesting and on the number of values, then to maps tagged __datetime__ or
 * __uuid__, which turn into typed values. The last test holds decode_text_list_and_text, which
 * reads one payload shape, against decode_payload on the same bytes. The tables are local to their
 * tests, and the shared helpers and constants keep no state.
 */
#include "link/payload_decoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/msgpack_bytes.h"

namespace vandrel::link {
namespace {

using testing::msgpack_bytes::bin;
using testing::msgpack_bytes::fixarray;
using testing::msgpack_bytes::fixmap;
using testing::msgpack_bytes::hex;
using testing::msgpack_bytes::str;

std::string repeat(std::string_view part, int times) {
  std::string result;
  for (int i = 0; i < times; ++i) result += part;
  return result;
}

Value text(std::string s) { return Value(std::move(s)); }
Value whole(std::int64_t v) { return make_integer(v); }
// Takes the entries as given, without merging repeated keys, so an expected map must list them the
// way the decoder should leave them.
Value map_of(std::vector<MapEntry> entries) { return Map{std::move(entries)}; }
MapEntry entry(std::string key, Value value) {
  return MapEntry{Value(std::move(key)), std::move(value)};
}

// 2^64 - 1 is past the range of the std::int64_t that whole() takes, so its case builds the
// Integer from a sign flag and a magnitude.
constexpr std::uint64_t kMaxUnsigned = std::numeric_limits<std::uint64_t>::max();

TEST(DecodePayload, DecodesEveryMessagePackType) {
  struct Case {
    const char* name;
    std::string bytes;
    Value expected;
  };
  // A timestamp 64 packs nanoseconds into the upper 30 bits and seconds into the lower 34. In ee
  // 6b 27 ff ff ff ff ff the first four bytes shifted right by two give 999999999, and the 34 bits
  // left are all ones, 2^34 - 1 seconds. A timestamp 96 has four bytes of nanoseconds, then signed
  // 64-bit seconds, hence -1 from eight ff bytes.
  const Case cases[] = {
      {"nil", hex("c0"), Nil{}},
      {"false", hex("c2"), false},
      {"true", hex("c3"), true},
      {"positive fixint", hex("7f"), whole(127)},
      {"negative fixint", hex("e0"), whole(-32)},
      {"uint 8", hex("cc ff"), whole(255)},
      {"uint 16", hex("cd 01 00"), whole(256)},
      {"uint 32", hex("ce ff ff ff ff"), whole(4294967295)},
      {"uint 64 at the top of the range", hex("cf ff ff ff ff ff ff ff ff"),
       Integer{false, kMaxUnsigned}},
      {"int 8", hex("d0 80"), whole(-128)},
      {"int 8 holding a positive number", hex("d0 05"), whole(5)},
      {"int 16", hex("d1 80 00"), whole(-32768)},
      {"int 32", hex("d2 ff ff ff fe"), whole(-2)},
      {"int 64 at the bottom of the range", hex("d3 80 00 00 00 00 00 00 00"),
       Integer{true, std::uint64_t{1} << 63}},
      {"float 32", hex("ca 3f c0 00 00"), 1.5},
      {"float 64", hex("cb bf d0 00 00 00 00 00 00"), -0.25},
      {"fixstr", hex("a3 61 62 63"), text("abc")},
      {"empty str", hex("a0"), text("")},
      {"str 8 with two-byte characters", hex("d9 04 c3 a9 c3 a8"), text("\xc3\xa9\xc3\xa8")},
      {"str 16", hex("da 00 01 78"), text("x")},
      {"str 32", hex("db 00 00 00 01 78"), text("x")},
      {"bin 8", hex("c4 02 00 ff"), Bytes{std::string("\0\xff", 2)}},
      {"bin 16", hex("c5 00 00"), Bytes{}},
      {"bin 32", hex("c6 00 00 00 01 78"), Bytes{"x"}},
      {"fixarray", hex("92 01 a1 78"), List{whole(1), text("x")}},
      {"empty array", hex("90"), List{}},
      {"array 16", hex("dc 00 01 c0"), List{Nil{}}},
      {"array 32", hex("dd 00 00 00 01 c0"), List{Nil{}}},
      {"fixmap in encoded order", hex("82 a1 62 01 a1 61 02"),
       map_of({entry("b", whole(1)), entry("a", whole(2))})},
      {"empty map", hex("80"), Map{}},
      {"map 16", hex("de 00 01 a1 61 c0"), map_of({entry("a", Nil{})})},
      {"map 32", hex("df 00 00 00 01 a1 61 c0"), map_of({entry("a", Nil{})})},
      {"byte-string key", hex("81 c4 01 61 01"), Map{{MapEntry{Bytes{"a"}, whole(1)}}}},
      {"text and byte-string keys with the same bytes stay apart", hex("82 a1 61 01 c4 01 61 02"),
       Map{{entry("a", whole(1)), MapEntry{Bytes{"a"}, whole(2)}}}},
      {"repeated key keeps its first place and its later value",
       hex("83 a1 61 01 a1 62 02 a1 61 03"), map_of({entry("a", whole(3)), entry("b", whole(2))})},
      {"timestamp 32", hex("d6 ff 00 00 00 01"), Timestamp{1, 0}},
      {"timestamp 64", hex("d7 ff 00 00 00 04 00 00 00 02"), Timestamp{2, 1}},
      {"timestamp 64 at its limits", hex("d7 ff ee 6b 27 ff ff ff ff ff"),
       Timestamp{(std::int64_t{1} << 34) - 1, 999999999}},
      {"timestamp 96 before the epoch", hex("c7 0c ff 00 00 00 05 ff ff ff ff ff ff ff ff"),
       Timestamp{-1, 5}},
      {"fixext 1", hex("d4 01 aa"), Extension{1, "\xaa"}},
      {"ext 8 without data", hex("c7 00 05"), Extension{5, ""}},
      {"ext with a negative type other than -1", hex("d5 fe 01 02"), Extension{-2, "\x01\x02"}},
  };
  for (const auto& c : cases) {
    // Catches per row, so an encoding that is wrongly refused is reported by name and the rows
    // after it still run.
    try {
      EXPECT_EQ(decode_payload(c.bytes), c.expected) << c.name;
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
    }
  }
}

// A row passes when the error starts with the common prefix and contains the row's reason. Another
// exception type, such as the std::bad_alloc of a huge allocation, is not caught here and fails
// the test.
TEST(DecodePayload, RejectsMalformedInput) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;  // part of the failure text
  };
  // The array and map rows announcing 2^32 - 1 elements expect "announces more", not the message
  // about 4096 elements, so the count is held against the bytes left first. c0 80 is a two-byte
  // form of U+0000, and ed a0 80 would be U+D800. Both billion rows hold 3b 9a ca 00, which is
  // 1000000000, one past the largest nanosecond; the timestamp 64 has it shifted left by two, as
  // ee 6b 28 00.
  const Case cases[] = {
      {"empty input", "", "empty"},
      {"uint 16 cut short", hex("cd 01"), "ends inside"},
      {"array missing an element", hex("92 01"), "ends inside"},
      {"str missing bytes", hex("a3 61"), "ends inside"},
      {"map missing a value", hex("81 a1 61"), "ends inside"},
      {"array 32 announcing four billion elements", hex("dd ff ff ff ff 00"), "announces more"},
      {"map 32 announcing four billion entries", hex("df ff ff ff ff a1 61 01"), "announces more"},
      {"str 32 announcing four gigabytes", hex("db ff ff ff ff 61"), "ends inside"},
      {"bin 32 announcing four gigabytes", hex("c6 ff ff ff ff 61"), "ends inside"},
      {"ext 32 announcing four gigabytes", hex("c9 ff ff ff ff 01 61"), "ends inside"},
      {"trailing byte", hex("c0 00"), "1 byte after the value"},
      {"two main records back to back",
       repeat(fixmap(2) + str("IP") + str("192.0.2.10") + str("PORT") + hex("cd 02 bc"), 2),
       "bytes after the value"},
      {"unused type byte", hex("c1"), "0xc1"},
      {"unused type byte inside a list", hex("92 01 c1"), "0xc1"},
      {"str that is not UTF-8", hex("a1 ff"), "not valid UTF-8"},
      {"str with an overlong form", hex("a2 c0 80"), "not valid UTF-8"},
      {"str with a surrogate", hex("a3 ed a0 80"), "not valid UTF-8"},
      {"map key that is not UTF-8", hex("81 a1 ff 01"), "not valid UTF-8"},
      {"integer map key", hex("81 01 02"), "map key is a whole number"},
      {"nil map key", hex("81 c0 01"), "map key is nil"},
      {"list map key", hex("81 90 01"), "map key is a list"},
      {"map map key", hex("81 80 01"), "map key is a map"},
      {"integer key in a map that nobody reads", hex("92 80 81 01 02"),
       "map key is a whole number"},
      {"timestamp of 5 bytes", hex("c7 05 ff 00 00 00 00 01"), "timestamp of 5 bytes"},
      {"timestamp of 1 byte", hex("d4 ff 00"), "timestamp of 1 bytes"},
      {"timestamp 64 with a billion nanoseconds", hex("d7 ff ee 6b 28 00 00 00 00 00"),
       "nanoseconds out of range"},
      {"timestamp 96 with a billion nanoseconds",
       hex("c7 0c ff 3b 9a ca 00 00 00 00 00 00 00 00 00"), "nanoseconds out of range"},
  };
  for (const auto& c : cases) {
    try {
      decode_payload(c.bytes);
      ADD_FAILURE() << c.name << ": decoded";
    } catch (const std::runtime_error& e) {
      const std::string message = e.what();
      // rfind with position 0 can match nowhere but at the start, so this checks a prefix.
      EXPECT_EQ(message.rfind("invalid payload: ", 0), 0U) << c.name << ": " << message;
      EXPECT_NE(message.find(c.reason), std::string::npos) << c.name << ": " << message;
    }
  }
}

// The empty innermost container counts as a level: limit - 1 wrappers around it make exactly limit
// levels and must decode, while limit wrappers make one too many.
TEST(DecodePayload, BoundsNestingDepth) {
  const int limit = static_cast<int>(kMaxPayloadDepth);
  const std::string map_level = fixmap(1) + str("k");
  EXPECT_NO_THROW(decode_payload(repeat(fixarray(1), limit - 1) + fixarray(0)));
  EXPECT_NO_THROW(decode_payload(repeat(map_level, limit - 1) + fixmap(0)));
  // The third payload alternates lists and maps, so separate counters for the two would let it
  // through. It reaches limit + 1 levels as long as kMaxPayloadDepth is even; an odd value would
  // give just limit, which is allowed.
  for (const std::string& too_deep :
       {repeat(fixarray(1), limit) + fixarray(0), repeat(map_level, limit) + fixmap(0),
        repeat(fixarray(1) + map_level, limit / 2) + fixarray(0)}) {
    try {
      decode_payload(too_deep);
      ADD_FAILURE() << "nesting of " << limit + 1 << " levels decoded";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("nested deeper"), std::string::npos) << e.what();
    }
  }
}

// Big-endian array 32 and map 32 headers.
std::string array32(int count) {
  const auto elements = static_cast<std::uint32_t>(count);
  std::string header = "\xdd";
  // Writes the highest byte first: 4095 is 0x00000fff and gives dd 00 00 0f ff.
  for (int shift = 24; shift >= 0; shift -= 8) header += static_cast<char>((elements >> shift) & 0xFF);
  return header;
}
// Both headers lay out the count alike, so df simply replaces dd. The count is of entries, and an
// entry is two values.
std::string map32(int entries) { return "\xdf" + array32(entries).substr(1); }

TEST(DecodePayload, BoundsTheValuesOfOnePayload) {
  const int limit = static_cast<int>(kMaxPayloadElements);
  const std::string nil = hex("c0");
  // Every value counts: the outermost, each list and map, each key and each element.
  EXPECT_NO_THROW(decode_payload(array32(limit - 1) + repeat(nil, limit - 1)));
  // With a limit of 4096, the outer list, the inner list, 4093 nil and the text use it up exactly,
  // so the count runs on across nested lists.
  EXPECT_NO_THROW(decode_payload(fixarray(2) + array32(limit - 3) + repeat(nil, limit - 3) + str("f")));
  std::string entries;
  // The keys "0" to "2046" are distinct; repeated ones would be merged and the size check below
  // would fail.
  for (int i = 0; i < (limit - 2) / 2; ++i) entries += str(std::to_string(i)) + nil;
  // 2047 entries are 4094 values; with the map itself and the list around it that is 4096.
  const Value map_at_the_limit = decode_payload(fixarray(1) + map32((limit - 2) / 2) + entries);
  EXPECT_EQ(map_at_the_limit.as<List>()[0].as<Map>().entries.size(), static_cast<std::size_t>(limit - 2) / 2);
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The 17 lists of 255 come to 1 + 17 * 256 = 4353 values, though none is long by itself. The map
  // row adds one entry to the 2047 and reaches 1 + 1 + 2 * 2048 = 4098; without its keys it would
  // stand at 2050 and pass. The last row announces 4097 elements but supplies a single bin of 5000
  // bytes: enough input follows for the announced count, so the limit itself must refuse it,
  // before the elements run out.
  const Case cases[] = {
      {"one nil past the limit", array32(limit) + repeat(nil, limit)},
      {"60,000 nil in 64 KiB", array32(60'000) + repeat(nil, 60'000)},
      {"many small lists", array32(17) + repeat(array32(255) + repeat(nil, 255), 17)},
      {"a map's keys count too", fixarray(1) + map32(limit / 2) + entries + str("a") + nil},
      {"counted before the values are read", array32(limit) + hex("c5 13 88") + std::string(5000, 'x')},
  };
  for (const Case& c : cases) {
    try {
      decode_payload(c.bytes);
      ADD_FAILURE() << c.name << ": decoded";
    } catch (const std::runtime_error& e) {
      // The whole text is compared, with 4096 written out, while the payloads follow
      // kMaxPayloadElements; a new limit needs both in step.
      EXPECT_EQ(std::string(e.what()), "invalid payload: holds more than 4096 elements") << c.name;
    }
  }
}

constexpr const char* kUuidText = "12345678-9abc-def0-1234-56789abcdef0";
const Uuid kUuid{{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x12, 0x34, 0x56, 0x78, 0x9a,
                  0xbc, 0xde, 0xf0}};

std::string tagged(std::string_view key, std::string_view value) {
  return fixmap(1) + str(key) + str(value);
}

// A map with the text key __datetime__ or __uuid__ is replaced whether it is outermost, under a
// key or in a list. With both keys the date-time wins, even where __uuid__ comes first.
TEST(DecodePayload, PassesEveryMapThroughTheHook) {
  // The clock reading stays 10:30 as written, with +02:00 kept beside it as 7200 seconds; text
  // without an offset gives std::nullopt, not 0.
  const DateTime with_offset{2023, 5, 17, 10, 30, 0, 0, 7200};
  struct Case {
    const char* name;
    std::string bytes;
    Value expected;
  };
  // In the last row the first value under __datetime__ is the number 1, which alone would be
  // refused, so repeated keys must be merged before the hook looks at the map.
  const Case cases[] = {
      {"outermost date-time", tagged("__datetime__", "2023-05-17T10:30:00+02:00"), with_offset},
      {"date-time without an offset", tagged("__datetime__", "2023-05-17T10:30:00"),
       DateTime{2023, 5, 17, 10, 30, 0, 0, std::nullopt}},
      {"tagged map under a key of a plain map",
       fixmap(2) + str("when") + tagged("__datetime__", "2023-05-17T10:30:00+02:00") + str("id") +
           tagged("__uuid__", kUuidText),
       map_of({entry("when", with_offset), entry("id", kUuid)})},
      {"tagged maps in a list",
       fixarray(2) + tagged("__uuid__", kUuidText) +
           tagged("__uuid__", "123456789ABCDEF0123456789ABCDEF0"),
       List{kUuid, kUuid}},
      {"both keys give a date-time",
       fixmap(2) + str("__uuid__") + str(kUuidText) + str("__datetime__") +
           str("2023-05-17T10:30:00+02:00"),
       with_offset},
      {"further entries beside __uuid__ are dropped",
       fixmap(3) + str("a") + hex("01") + str("__uuid__") + str(kUuidText) + str("b") + hex("c0"),
       kUuid},
      {"byte-string key stays a map", fixmap(1) + bin("__datetime__") + str("2023-05-17"),
       Map{{MapEntry{Bytes{"__datetime__"}, text("2023-05-17")}}}},
      {"repeated tag key is read with its later value",
       fixmap(2) + str("__datetime__") + hex("01") + str("__datetime__") + str("2023-05-17"),
       DateTime{2023, 5, 17, 0, 0, 0, 0, std::nullopt}},
  };
  for (const auto& c : cases) {
    try {
      EXPECT_EQ(decode_payload(c.bytes), c.expected) << c.name;
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
    }
  }
}

// A tagged map whose value cannot be converted fails the whole payload instead of staying a map,
// with the same prefix as malformed bytes.
TEST(DecodePayload, FailsWhenTheHookFails) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
  };
  const Case cases[] = {
      {"number under __datetime__", fixmap(1) + str("__datetime__") + hex("01"),
       "invalid __datetime__ value: a whole number, not text"},
      {"later value of a repeated tag key is a number",
       fixmap(2) + str("__datetime__") + str("2023-05-17") + str("__datetime__") + hex("01"),
       "invalid __datetime__ value"},
      {"bad date deep inside a list",
       fixarray(1) + fixmap(1) + str("k") + tagged("__datetime__", "2023-02-29"),
       "invalid __datetime__ value '2023-02-29'"},
      {"bad UUID", tagged("__uuid__", "not a uuid"), "invalid __uuid__ value 'not a uuid'"},
  };
  for (const auto& c : cases) {
    try {
      decode_payload(c.bytes);
      ADD_FAILURE() << c.name << ": decoded";
    } catch (const std::runtime_error& e) {
      const std::string message = e.what();
      EXPECT_EQ(message.rfind("invalid payload: ", 0), 0U) << c.name << ": " << message;
      EXPECT_NE(message.find(c.reason), std::string::npos) << c.name << ": " << message;
    }
  }
}

// The shape of a file record header is read without building a Value; whatever it gives must be
// what the whole decoder gives, and every other payload is left to the whole decoder.
TEST(DecodeTextListAndText, GivesWhatTheWholeDecoderGivesOrLeavesThePayloadToIt) {
  const int limit = static_cast<int>(kMaxPayloadElements);
  const std::string x = str("x");
  struct Case {
    const char* name;
    std::string bytes;
    // False means an empty optional, not an exception, for malformed bytes as well as for
    // well-formed payloads of another shape.
    bool read;
  };
  // The accepted shape is a list of two: a list of texts, possibly empty, then one text. At the
  // bound there are 4093 components, which with both lists and the name make 4096 values, as many
  // as decode_payload allows. One more gives an empty result, which leaves the error to
  // decode_payload.
  const Case cases[] = {
      {"no components", fixarray(2) + fixarray(0) + str("f"), true},
      {"components and a name", fixarray(2) + fixarray(3) + str("a") + str("b/c") + str("") + str("d/f"), true},
      {"str 8, 16 and 32 headers", fixarray(2) + fixarray(2) + hex("d9 01 61 da 00 01 62") + hex("db 00 00 00 01 66"),
       true},
      {"array 16 and 32 headers", hex("dc 00 02") + array32(1) + x + x, true},
      {"text beyond ASCII", fixarray(2) + fixarray(1) + str("caf\xc3\xa9") + str("\xe2\x82\xac"), true},
      {"components at the bound of values", fixarray(2) + array32(limit - 3) + repeat(x, limit - 3) + x, true},
      {"one component past the bound", fixarray(2) + array32(limit - 2) + repeat(x, limit - 2) + x, false},
      {"three values", fixarray(3) + fixarray(0) + x + x, false},
      {"one value", fixarray(1) + fixarray(0), false},
      {"components as text", fixarray(2) + x + x, false},
      {"a name that is a list", fixarray(2) + fixarray(0) + fixarray(0), false},
      {"a component that is bytes", fixarray(2) + fixarray(1) + bin("a") + x, false},
      {"a component that is nil", fixarray(2) + fixarray(1) + hex("c0") + x, false},
      {"a list inside the components", fixarray(2) + fixarray(1) + fixarray(0) + x, false},
      {"a map", fixmap(1) + x + x, false},
      {"a number", hex("01"), false},
      {"text that is not UTF-8", fixarray(2) + fixarray(1) + str("\xc3") + x, false},
      {"a byte after the value", fixarray(2) + fixarray(0) + x + hex("c0"), false},
      {"cut short", fixarray(2) + fixarray(1) + x, false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    const std::optional<TextListAndText> read = decode_text_list_and_text(c.bytes);
    EXPECT_EQ(read.has_value(), c.read) << c.name;
    if (!read) continue;
    // Rebuilds the Value expected from decode_payload: the components form a list of their own,
    // nested as the first of two elements.
    List components;
    for (const std::string& component : read->list) components.emplace_back(component);
    EXPECT_EQ(decode_payload(c.bytes), Value(List{Value(std::move(components)), Value(read->text)})) << c.name;
  }
}

}  // namespace
}  // namespace vandrel::link
