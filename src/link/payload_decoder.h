// Decoding of structured payloads: the MessagePack bytes of a main record or a file record header.
//
// The whole byte string must be exactly one MessagePack value; anything else (empty, cut short,
// followed by further bytes, malformed, nested deeper than kMaxPayloadDepth, holding more than
// kMaxPayloadElements values) throws std::runtime_error and yields no partial value. Every map
// passes through msgpack_decode once its contents are decoded, innermost first. Memory taken is
// bounded by the payload's size and kMaxPayloadElements, never by what its headers announce.
// Stateless; safe to call from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/decoded_value.h"

namespace vandrel::link {

// How many lists and maps may enclose one another, the outermost one included.
inline constexpr std::size_t kMaxPayloadDepth = 64;

// How many values one payload may hold, every list, map, key and element at any depth counted,
// the outermost value too. A main record holds a handful; a file record header holds one per path
// component plus three, and even a path of 4096 bytes has no more than 2048 components. A decoded
// value takes some 50 bytes, so a payload at the limit takes about 200 KiB beside its bytes.
inline constexpr std::size_t kMaxPayloadElements = 4096;

Value decode_payload(std::string_view bytes);

// A list of texts and a text, the shape of every file record header.
struct TextListAndText {
  std::vector<std::string> list;
  std::string text;
  bool operator==(const TextListAndText&) const = default;
};

// The payload when it is exactly a list of two values, a list of texts and then a text, all valid
// UTF-8 and within kMaxPayloadElements: what decode_payload would give for it, read without
// building a Value. nullopt for every other payload, valid or not, which decode_payload then reads
// (and explains).
std::optional<TextListAndText> decode_text_list_and_text(std::string_view bytes);

}  // namespace vandrel::link
