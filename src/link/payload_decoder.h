// Decoding of structured payloads: the MessagePack bytes of a main record or a file record header.
//
// The whole byte string must be exactly one MessagePack value; anything else (empty, cut short,
// followed by further bytes, malformed, nested deeper than kMaxPayloadDepth) throws
// std::runtime_error and yields no partial value. Every map passes through msgpack_decode once its
// contents are decoded, innermost first. Stateless; safe to call from any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "link/decoded_value.h"

namespace vandrel::link {

// How many lists and maps may enclose one another, the outermost one included.
inline constexpr std::size_t kMaxPayloadDepth = 64;

Value decode_payload(std::string_view bytes);

}  // namespace vandrel::link
