/*
 * Checks, decodes and cuts UTF-8 text in place, one sequence at a time. The rules for what is well
 * formed sit in utf8_sequence_length alone; validation and slicing both move forward by the
 * lengths it returns. Decoding and counting check nothing themselves, so they give meaningful
 * results only for bytes that have passed that test.
 */
#include "base/utf8.h"

#include <cstdint>
#include <stdexcept>

namespace vandrel::base {

std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  // The bounds test comes first, so a sequence cut off by the end of the text gives false instead
  // of a read past it.
  const auto continuation = [&](std::size_t k, std::uint8_t low = 0x80, std::uint8_t high = 0xBF) {
    return k < s.size() && byte(k) >= low && byte(k) <= high;
  };
  const std::uint8_t b0 = byte(i);
  if (b0 < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only encode values below 0x80, which take one
  // byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) return continuation(i + 1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const std::uint8_t low = b0 == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
    const std::uint8_t high = b0 == 0xED ? 0x9F : 0xBF;  // no surrogates
    return continuation(i + 1, low, high) && continuation(i + 2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const std::uint8_t low = b0 == 0xF0 ? 0x90 : 0x80;   // no overlong forms
    const std::uint8_t high = b0 == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    return continuation(i + 1, low, high) && continuation(i + 2) && continuation(i + 3) ? 4 : 0;
  }
  return 0;
}

char32_t utf8_code_point(std::string_view bytes, std::size_t at, std::size_t length) {
  const auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<std::uint8_t>(bytes[at + k])); };
  switch (length) {
    case 1:
      return byte(0);
    case 2:
      return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3:
      // For example E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC.
      return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default:
      return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
  }
}

namespace {

std::size_t byte_offset(std::string_view text, std::size_t position) {
  std::size_t offset = 0;
  for (std::size_t n = 0; n < position && offset < text.size(); ++n) {
    const std::size_t len = utf8_sequence_length(text, offset);
    // A malformed byte counts as one position, so the loop moves on even in invalid text.
    offset += len == 0 ? 1 : len;
  }
  return offset;
}

}  // namespace

[[gnu::hot]] bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    // Names and actions are almost always ASCII: a run of it is passed over byte by byte here.
    if (static_cast<std::uint8_t>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence_length(bytes, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

[[gnu::hot]] void require_utf8(std::string_view bytes, std::string_view what) {
  if (!is_valid_utf8(bytes)) {
    throw std::runtime_error(std::string(what) + " is not valid UTF-8");
  }
}

std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    // Continuation bytes (10xxxxxx) are skipped, so C3 A9 counts once, for its lead byte.
    if ((static_cast<std::uint8_t>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::string_view utf8_slice(std::string_view text, std::size_t begin, std::size_t end) {
  if (begin >= end) return {};
  const std::size_t from = byte_offset(text, begin);
  // Counting resumes at `from`, so the prefix is not walked twice: for "aéb" with begin 1 and end
  // 2, from is 1 and to is 3.
  const std::size_t to = from + byte_offset(text.substr(from), end - begin);
  return text.substr(from, to - from);
}

}  // namespace vandrel::base
