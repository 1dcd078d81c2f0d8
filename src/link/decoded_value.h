// The decoded value: what a structured (MessagePack) payload from a vandrel becomes.
//
// One type for every kind a payload can hold, including the date-time and UUID kinds that only
// the map hook produces. Values own their contents and copy deeply. Maps keep their encoded
// order; their keys are always text or a byte string (the decoder rejects every other key).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vandrel::link {

struct Value;

// The empty value (MessagePack nil).
struct Nil {
  bool operator==(const Nil&) const = default;
};

// A byte string (MessagePack bin), kept apart from text (MessagePack str, valid UTF-8).
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

// A whole number anywhere from -2^63 to 2^64-1: a magnitude and a sign, so that both ends of the
// range fit. Zero is never negative.
struct Integer {
  bool negative = false;
  std::uint64_t magnitude = 0;
  bool operator==(const Integer&) const = default;
};

// The MessagePack timestamp extension (type -1): seconds since the epoch and nanoseconds.
struct Timestamp {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  bool operator==(const Timestamp&) const = default;
};

// Any other MessagePack extension value: its type code and raw data.
struct Extension {
  std::int8_t type = 0;
  std::string data;
  bool operator==(const Extension&) const = default;
};

// A calendar date and time of day; utc_offset_seconds is set only when the text gave an offset
// (Z counts as an offset of zero).
struct DateTime {
  int year = 1;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;
  std::optional<int> utc_offset_seconds;
  bool operator==(const DateTime&) const = default;
};

// A 128-bit UUID, most significant byte first.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const Uuid&) const = default;
};

using List = std::vector<Value>;

struct MapEntry;
// A map in encoded order. A key that occurs twice keeps its first position and its later value.
struct Map {
  std::vector<MapEntry> entries;

  // The value under a text key (never a byte-string key with the same bytes), or nullptr.
  const Value* find(std::string_view text_key) const;
  bool operator==(const Map&) const;
};

struct Value {
  using Kind = std::variant<Nil, bool, Integer, double, std::string, Bytes, List, Map, Timestamp,
                            Extension, DateTime, Uuid>;
  Kind kind;

  Value() = default;
  template <typename T>
    requires std::is_constructible_v<Kind, T&&>
  Value(T&& v) : kind(std::forward<T>(v)) {}  // NOLINT(google-explicit-constructor,bugprone-forwarding-reference-overload)

  template <typename T>
  bool is() const { return std::holds_alternative<T>(kind); }
  template <typename T>
  const T& as() const { return std::get<T>(kind); }
  template <typename T>
  const T* get_if() const { return std::get_if<T>(&kind); }

  bool operator==(const Value&) const = default;
};

struct MapEntry {
  Value key;  // std::string (text) or Bytes
  Value value;
  bool operator==(const MapEntry&) const = default;
};

inline const Value* Map::find(std::string_view text_key) const {
  for (const auto& entry : entries) {
    if (const auto* text = entry.key.get_if<std::string>(); text != nullptr && *text == text_key) {
      return &entry.value;
    }
  }
  return nullptr;
}

inline bool Map::operator==(const Map& other) const { return entries == other.entries; }

// Whether a value counts as empty for the service loop: the empty value, false, a zero number
// (whole or floating-point), empty text, an empty byte string, list or map. Everything else,
// including every date-time, UUID, point in time and extension value, does not.
bool counts_as_empty(const Value& value);

inline Integer make_integer(std::int64_t v) {
  if (v < 0) {
    return Integer{true, static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(v)};
  }
  return Integer{false, static_cast<std::uint64_t>(v)};
}

}  // namespace vandrel::link
