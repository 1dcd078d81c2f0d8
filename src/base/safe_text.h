// Which characters of outside text (from a peer, a file, a certificate) may stand as they are in
// what the agent writes for people and tools: the log, failure texts, renderings of values, the
// state files, the installation check.
//
// One rule for all of them: a character is shown as it is unless it could split a line, drive a
// terminal or make what is shown differ from what is there: controls (C0, DEL, C1), separators
// other than the plain blank, format characters (among them the bidirectional controls that
// reorder a terminal's line), private-use characters and noncharacters. A byte that starts no
// well-formed UTF-8 character (a stray or cut byte, an overlong form, a surrogate) is never shown
// as it is. What each output writes instead is its own: an escape, or a stand-in character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/utf8.h"

namespace vandrel::base {

// Whether the character `c` may be shown as it is.
bool shown_as_is(char32_t c);

// One character of a text, or one byte of it that starts no character.
struct TextUnit {
  std::string_view bytes;  // the character's bytes, or the stray byte
  char32_t value = 0;      // its code point, or the stray byte's value
  bool stray = false;      // a byte that starts no well-formed character

  // Whether the unit may stand in output as it is.
  bool safe() const { return !stray && shown_as_is(value); }
};

// Calls `visit(unit)` for each unit of `text` in order. When `visit` returns bool, a false ends
// the walk early.
template <typename Visit>
void walk_text(std::string_view text, Visit&& visit) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = utf8_sequence_length(text, at);
    TextUnit unit;
    if (length == 0) {
      unit.bytes = text.substr(at, 1);
      unit.value = static_cast<unsigned char>(text[at]);
      unit.stray = true;
      at += 1;
    } else {
      unit.bytes = text.substr(at, length);
      unit.value = utf8_code_point(text, at, length);
      at += length;
    }
    if constexpr (std::is_same_v<decltype(visit(unit)), bool>) {
      if (!visit(unit)) return;
    } else {
      visit(unit);
    }
  }
}

// The escape of a unit as C and Python write them: \t, \n, \r; \xNN up to U+00FF and for a stray
// byte; \uNNNN up to U+FFFF; \UNNNNNNNN beyond.
void append_escape(std::string& out, const TextUnit& unit);

// `text` with every unit that may not be shown as it is written as its escape; one line of
// printable UTF-8 whatever `text` holds.
std::string escaped(std::string_view text);
void append_escaped(std::string& out, std::string_view text);

// `text` in single quotes for a failure text: at most its first 40 units, each that may not be
// shown as it is written as '?', and "..." after the quote's text when more followed. Short, and
// never more than one line of printable text.
std::string quote_for_message(std::string_view text);

}  // namespace vandrel::base
