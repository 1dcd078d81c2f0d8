// UUID text as the map hook reads it (the value of a "__uuid__" map).
//
// Invariants: a text is taken exactly when, after an optional "urn:uuid:" prefix in either case and
// one optional pair of braces, it holds 32 hex digits and hyphens alone, and the UUID is those
// digits; the canonical spelling of a taken UUID reads back as the same UUID; the map hook agrees
// with the parser; a refusal is one printable line that says what was refused.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>

#include "fuzz_support.h"
#include "link/map_hook.h"

namespace {

using vandrel::fuzz::require;
using vandrel::link::Uuid;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UUID that the header's rule gives, worked out by other means than the parser's.
std::optional<Uuid> expected_uuid(std::string_view text) {
  if (text.size() >= 9) {
    std::string prefix(text.substr(0, 9));
    for (char& c : prefix) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (prefix == "urn:uuid:") text.remove_prefix(9);
  }
  if (!text.empty() && text.front() == '{') {
    if (text.size() < 2 || text.back() != '}') return std::nullopt;
    text = text.substr(1, text.size() - 2);
  }
  std::string digits;
  for (const char c : text) {
    if (c == '-') continue;
    if (hex_digit(c) < 0) return std::nullopt;
    digits.push_back(c);
  }
  if (digits.size() != 32) return std::nullopt;
  Uuid uuid;
  for (std::size_t i = 0; i < 16; ++i) {
    uuid.bytes[i] = static_cast<std::uint8_t>(hex_digit(digits[2 * i]) * 16 + hex_digit(digits[2 * i + 1]));
  }
  return uuid;
}

std::string canonical(const Uuid& uuid) {
  std::string text;
  for (std::size_t i = 0; i < uuid.bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", uuid.bytes[i]);
    text.append(hex);
  }
  return text;
}

}  // namespace

// libFuzzer names the entry point.
// NOLINTNEXTLINE(readability-identifier-naming)
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(vandrel::fuzz::as_text(data, size));
  const std::optional<Uuid> expected = expected_uuid(text);

  std::optional<Uuid> parsed;
  try {
    parsed = vandrel::link::parse_uuid_text(text);
  } catch (const std::runtime_error& refused) {
    const std::string what = refused.what();
    require(what.starts_with("invalid UUID text '"), "a refusal names what it refused");
    require(vandrel::fuzz::is_one_printable_line(what), "a refusal is one printable line");
  }
  require(parsed == expected, "the parser takes exactly the texts its rule describes");

  // The map hook gives the same UUID or refuses the same text.
  vandrel::link::Map tagged{{vandrel::link::MapEntry{std::string("__uuid__"), text}}};
  std::optional<Uuid> hooked;
  try {
    hooked = vandrel::link::msgpack_decode(std::move(tagged)).as<Uuid>();
  } catch (const std::runtime_error& refused) {
    require(vandrel::fuzz::is_one_printable_line(refused.what()), "a hook's refusal is one printable line");
  }
  require(hooked == parsed, "the map hook agrees with the parser");

  if (parsed) {
    require(vandrel::link::parse_uuid_text(canonical(*parsed)) == *parsed, "the canonical spelling reads back");
    std::string upper = canonical(*parsed);
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
    require(vandrel::link::parse_uuid_text("URN:UUID:{" + upper + "}") == *parsed,
            "the prefixed, braced, upper-case spelling reads back");
  }
  return 0;
}
