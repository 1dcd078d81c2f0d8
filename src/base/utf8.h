// Strict UTF-8: the text rule of everything the agent reads (files, actions, payloads, output).
//
// Valid means well-formed UTF-8 as Unicode defines it: no overlong forms, no surrogates, nothing
// above U+10FFFF. Character positions are code-point positions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vandrel::base {

bool is_valid_utf8(std::string_view bytes);

// Throws std::runtime_error naming `what` when `bytes` is not valid UTF-8.
void require_utf8(std::string_view bytes, std::string_view what);

// The length in bytes of the well-formed character that starts at byte `at` of `bytes`, or 0 when
// none starts there (a stray or cut byte). `at` must be inside `bytes`.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t at);

// The code point of the well-formed character of `length` bytes at byte `at` (see above).
char32_t utf8_code_point(std::string_view bytes, std::size_t at, std::size_t length);

// The number of characters (code points) in valid UTF-8 text.
std::size_t utf8_length(std::string_view text);

// The characters of valid UTF-8 text from position `begin` up to, not including, position `end`,
// both counted in characters and clamped to the text; empty when begin >= end.
std::string_view utf8_slice(std::string_view text, std::size_t begin, std::size_t end);

}  // namespace vandrel::base
