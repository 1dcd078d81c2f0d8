// A decoded value written back as MessagePack, and its footprint in memory: for the fuzz targets'
// round trips and bounds.
//
// Date-times and UUIDs are written as the tagged maps the map hook turns them into; timestamps in
// their 12-byte form. Header-only.
#pragma once

#include <msgpack.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <variant>

#include "link/decoded_value.h"

namespace vandrel::fuzz {

// Seven fields of at most 11 characters, six separators and the terminator come to 84 bytes, so
// the 96-byte buffer holds even a DateTime whose fields are any int.
inline std::string datetime_text(const link::DateTime& t) {
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06d", t.year, t.month, t.day, t.hour, t.minute,
                t.second, t.microsecond);
  std::string result = text;
  // A DateTime without an offset gets no suffix. The sign is printed apart from the magnitude,
  // because division and remainder of a negative offset would put a minus in both fields: -19800
  // gives magnitude 19800, then 5 and 30, so "-05:30".
  if (t.utc_offset_seconds) {
    const int magnitude = std::abs(*t.utc_offset_seconds);
    std::snprintf(text, sizeof text, "%c%02d:%02d", *t.utc_offset_seconds < 0 ? '-' : '+', magnitude / 3600,
                  magnitude % 3600 / 60);
    result += text;
  }
  return result;
}

// The header announces the length and the body carries the bytes; both must use the same size, or
// what follows in the stream is misread.
inline void pack_text(msgpack::packer<msgpack::sbuffer>& out, const std::string& text) {
  out.pack_str(static_cast<std::uint32_t>(text.size()));
  out.pack_str_body(text.data(), static_cast<std::uint32_t>(text.size()));
}

// Calls itself for list elements, map keys and map values, so the stack grows with the nesting;
// there is no depth check here. The last branch has no type test: an alternative not named above
// it lands there and must have `bytes`.
inline void pack_value(msgpack::packer<msgpack::sbuffer>& out, const link::Value& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, link::Nil>) {
          out.pack_nil();
        } else if constexpr (std::is_same_v<T, bool>) {
          if (v) {
            out.pack_true();
          } else {
            out.pack_false();
          }
        } else if constexpr (std::is_same_v<T, link::Integer>) {
          // Subtracting from an unsigned zero wraps to the two's complement: magnitude 5 becomes
          // 2^64 - 5, which casts to -5. Magnitude 2^63 works too, where negating it as a signed
          // number would overflow.
          if (v.negative) {
            out.pack_int64(static_cast<std::int64_t>(std::uint64_t{0} - v.magnitude));
          } else {
            out.pack_uint64(v.magnitude);
          }
        } else if constexpr (std::is_same_v<T, double>) {
          out.pack_double(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          pack_text(out, v);
        } else if constexpr (std::is_same_v<T, link::Bytes>) {
          out.pack_bin(static_cast<std::uint32_t>(v.data.size()));
          out.pack_bin_body(v.data.data(), static_cast<std::uint32_t>(v.data.size()));
        } else if constexpr (std::is_same_v<T, link::List>) {
          out.pack_array(static_cast<std::uint32_t>(v.size()));
          for (const auto& element : v) pack_value(out, element);
        } else if constexpr (std::is_same_v<T, link::Map>) {
          // The count is of entries, not of keys plus values. Entries go out in stored order, so
          // two maps that differ only in order encode differently.
          out.pack_map(static_cast<std::uint32_t>(v.entries.size()));
          for (const auto& entry : v.entries) {
            pack_value(out, entry.key);
            pack_value(out, entry.value);
          }
        } else if constexpr (std::is_same_v<T, link::Timestamp>) {
          // Big-endian nanoseconds, then big-endian seconds, under extension type -1, which
          // MessagePack reserves for timestamps. Seconds are shifted as unsigned, so -1 becomes
          // eight 0xFF bytes.
          char data[12];
          for (int i = 0; i < 4; ++i) data[i] = static_cast<char>(v.nanoseconds >> (24 - 8 * i));
          const auto seconds = static_cast<std::uint64_t>(v.seconds);
          for (int i = 0; i < 8; ++i) data[4 + i] = static_cast<char>(seconds >> (56 - 8 * i));
          out.pack_ext(sizeof data, -1);
          out.pack_ext_body(data, sizeof data);
        } else if constexpr (std::is_same_v<T, link::Extension>) {
          out.pack_ext(v.data.size(), v.type);
          out.pack_ext_body(v.data.data(), static_cast<std::uint32_t>(v.data.size()));
        } else if constexpr (std::is_same_v<T, link::DateTime>) {
          out.pack_map(1);
          pack_text(out, "__datetime__");
          pack_text(out, datetime_text(v));
        } else {
          // Zero padding keeps two digits per byte (10 gives "0a"), so sixteen bytes make the 32
          // digits the UUID parser demands; it does not need hyphens.
          std::string hex;
          for (const std::uint8_t byte : v.bytes) {
            char pair[3];
            std::snprintf(pair, sizeof pair, "%02x", byte);
            hex += pair;
          }
          out.pack_map(1);
          pack_text(out, "__uuid__");
          pack_text(out, hex);
        }
      },
      value.kind);
}

// The string is built with an explicit size, since the encoding may contain zero bytes.
inline std::string encode(const link::Value& value) {
  msgpack::sbuffer buffer;
  msgpack::packer<msgpack::sbuffer> packer(buffer);
  pack_value(packer, value);
  return {buffer.data(), buffer.size()};
}

// How many values `value` holds, itself, map keys and everything nested included.
inline std::size_t count_values(const link::Value& value) {
  // A map with one text key whose value is a list of two integers counts 1 + 1 + 3 = 5.
  std::size_t count = 1;
  if (const auto* list = value.get_if<link::List>()) {
    for (const auto& element : *list) count += count_values(element);
  } else if (const auto* map = value.get_if<link::Map>()) {
    for (const auto& entry : map->entries) count += count_values(entry.key) + count_values(entry.value);
  }
  return count;
}

// The bytes a value takes in memory, roughly: one map entry's worth per value (a value in a map
// takes half of one) and the bytes of its texts, byte strings and extension data.
inline std::size_t footprint(const link::Value& value) {
  // A list of the texts "ab" and "cde" gives three entries' worth plus 5 bytes. Sizes are counted,
  // not capacities.
  std::size_t bytes = sizeof(link::MapEntry);
  if (const auto* text = value.get_if<std::string>()) bytes += text->size();
  if (const auto* data = value.get_if<link::Bytes>()) bytes += data->data.size();
  if (const auto* extension = value.get_if<link::Extension>()) bytes += extension->data.size();
  if (const auto* list = value.get_if<link::List>()) {
    for (const auto& element : *list) bytes += footprint(element);
  } else if (const auto* map = value.get_if<link::Map>()) {
    for (const auto& entry : map->entries) bytes += footprint(entry.key) + footprint(entry.value);
  }
  return bytes;
}

}  // namespace vandrel::fuzz
