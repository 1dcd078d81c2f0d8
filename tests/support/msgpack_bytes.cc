/*
 * Builds MessagePack values as plain strings that callers join with +, the type and length bytes
 * going ahead of the content. main_record shows the pattern: a map header, then keys and values in
 * turn. A size or count that the form cannot express throws std::logic_error.
 */
#include "support/msgpack_bytes.h"

#include <stdexcept>

namespace vandrel::testing::msgpack_bytes {

std::string hex(std::string_view text) {
  std::string bytes;
  std::string pair;
  for (const char c : text) {
    if (c == ' ') continue;
    pair += c;
    if (pair.size() == 2) {
      bytes += static_cast<char>(std::stoi(pair, nullptr, 16));
      pair.clear();
    }
  }
  return bytes;
}

std::string str(std::string_view text) {
  // The length fills the low five bits of the first byte, so "IP" becomes a2 49 50; from 32 bytes
  // on it takes a byte of its own after d9.
  if (text.size() < 32) return static_cast<char>(0xa0 | text.size()) + std::string(text);
  if (text.size() > 0xff) throw std::logic_error("too long for str 8");
  return "\xd9" + std::string(1, static_cast<char>(text.size())) + std::string(text);
}

std::string bin(std::string_view bytes) {
  if (bytes.size() > 0xff) throw std::logic_error("too long for bin 8");
  return "\xc4" + std::string(1, static_cast<char>(bytes.size())) + std::string(bytes);
}

std::string uint16(std::uint16_t value) {
  // The high byte goes first: 8080 (0x1f90) gives cd 1f 90.
  return std::string{'\xcd', static_cast<char>(value >> 8), static_cast<char>(value & 0xff)};
}

// `entries` counts pairs, so twice as many values must follow.
std::string fixmap(int entries) {
  if (entries < 0 || entries > 15) throw std::logic_error("too many entries for a fixmap");
  return std::string(1, static_cast<char>(0x80 | entries));
}

std::string fixarray(int elements) {
  if (elements < 0 || elements > 15) throw std::logic_error("too many elements for a fixarray");
  return std::string(1, static_cast<char>(0x90 | elements));
}

std::string main_record(std::string_view ip, std::uint16_t port) {
  return fixmap(2) + str("IP") + str(ip) + str("PORT") + uint16(port);
}

}  // namespace vandrel::testing::msgpack_bytes
