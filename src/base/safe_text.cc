#include "base/safe_text.h"

#include <algorithm>
#include <cstdio>

namespace vandrel::base {

bool shown_as_is(char32_t c) {
  // Controls, the no-break space after them, and the soft hyphen.
  if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) return false;
  // Invisible joiners, fillers and blanks other than the plain one; the Arabic letter mark.
  if (c == 0x034F || c == 0x061C || c == 0x115F || c == 0x1160 || c == 0x1680 || c == 0x180E) return false;
  // Spaces, zero-width characters and the left-to-right and right-to-left marks.
  if (c >= 0x2000 && c <= 0x200F) return false;
  // Line and paragraph separators, the bidirectional embeddings and overrides, narrow no-break space.
  if (c >= 0x2028 && c <= 0x202F) return false;
  // Medium space, invisible operators, the bidirectional isolates and deprecated format characters.
  if (c >= 0x205F && c <= 0x206F) return false;
  if (c == 0x3000 || c == 0x3164 || c == 0xFEFF || c == 0xFFA0) return false;
  if (c >= 0xD800 && c <= 0xF8FF) return false;  // surrogates and the private-use area
  if (c >= 0xFFF0 && c <= 0xFFFB) return false;  // specials, the interlinear annotation controls
  if ((c & 0xFFFE) == 0xFFFE || (c >= 0xFDD0 && c <= 0xFDEF)) return false;  // noncharacters
  if (c >= 0x1BCA0 && c <= 0x1BCA3) return false;  // shorthand format controls
  if (c >= 0x1D173 && c <= 0x1D17A) return false;  // musical format controls
  if (c >= 0xE0000 && c <= 0xE0FFF) return false;  // tags and the variation selectors supplement
  if (c >= 0xF0000) return false;                   // the supplementary private-use areas
  return true;
}

void append_escape(std::string& out, const TextUnit& unit) {
  const char32_t c = unit.value;
  if (!unit.stray) {
    if (c == U'\t') return void(out.append("\\t"));
    if (c == U'\n') return void(out.append("\\n"));
    if (c == U'\r') return void(out.append("\\r"));
  }
  char buffer[16];
  if (unit.stray || c <= 0xFF) {
    std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(c));
  } else if (c <= 0xFFFF) {
    std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
  } else {
    std::snprintf(buffer, sizeof buffer, "\\U%08x", static_cast<unsigned>(c));
  }
  out.append(buffer);
}

[[gnu::hot]] void append_escaped(std::string& out, std::string_view text) {
  // Most text is printable ASCII, which is shown as it is: such a run is copied whole, and only
  // what follows it is walked character by character.
  const auto plain = [](char c) { return c >= 0x20 && c < 0x7F; };
  const auto run = static_cast<std::size_t>(std::find_if_not(text.begin(), text.end(), plain) - text.begin());
  out.append(text.substr(0, run));
  text.remove_prefix(run);
  if (text.empty()) return;
  walk_text(text, [&out](const TextUnit& unit) {
    if (unit.safe()) {
      out.append(unit.bytes);
    } else {
      append_escape(out, unit);
    }
  });
}

std::string quote_for_message(std::string_view text) {
  constexpr std::size_t kShownUnits = 40;
  std::string shown = "'";
  std::size_t units = 0;
  bool cut = false;
  walk_text(text, [&](const TextUnit& unit) {
    if (units == kShownUnits) {
      cut = true;
      return false;
    }
    ++units;
    if (unit.safe()) {
      shown.append(unit.bytes);
    } else {
      shown.push_back('?');
    }
    return true;
  });
  if (cut) shown.append("...");
  shown.push_back('\'');
  return shown;
}

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

}  // namespace vandrel::base
