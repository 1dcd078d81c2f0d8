/*
 * Turns a decoded value into a TCP port by the type it holds. Integers and text both end in one
 * range check on a sign and a magnitude, carrying a printable form of the value along for the
 * error message. Floating-point numbers are cut to a whole number and checked on their own.
 */
#include "link/port.h"

#include "base/safe_text.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vandrel::link {
namespace {

constexpr std::uint64_t kHighestPort = std::numeric_limits<std::uint16_t>::max();

std::runtime_error out_of_range(const std::string& shown) {
  return std::runtime_error("port " + shown + " is outside the range 0 to 65535");
}

// Checking the range before the cast keeps the cast lossless: 65536 would otherwise wrap to 0.
std::uint16_t from_whole_number(bool negative, std::uint64_t magnitude, const std::string& shown) {
  if (magnitude == 0) return 0;  // "-0" is zero, not a negative port
  if (negative || magnitude > kHighestPort) throw out_of_range(shown);
  return static_cast<std::uint16_t>(magnitude);
}

bool is_ascii_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Blanks are stripped only outside the sign, so " +80 " gives 80, while "+ 80" fails because its
// inner blank is not a digit.
std::uint16_t from_text(const std::string& text) {
  const std::string shown = base::quote_for_message(text);
  std::string_view rest = text;
  while (!rest.empty() && is_ascii_blank(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && is_ascii_blank(rest.back())) rest.remove_suffix(1);
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (rest.empty()) {
    throw std::runtime_error("port " + shown + " is not a decimal whole number");
  }
  // "99999" is read as 9, 99, 999, 9999 and then 65536 instead of 99999; further digits leave it
  // there, and the range check refuses it.
  std::uint64_t magnitude = 0;
  for (const char c : rest) {
    if (c < '0' || c > '9') {
      throw std::runtime_error("port " + shown + " is not a decimal whole number");
    }
    // Saturate once past the port range, so that a long run of digits cannot overflow.
    magnitude = std::min<std::uint64_t>(magnitude * 10 + static_cast<std::uint64_t>(c - '0'),
                                        kHighestPort + 1);
  }
  return from_whole_number(negative, magnitude, shown);
}

std::uint16_t from_floating_point(double number) {
  if (!std::isfinite(number)) {
    throw std::runtime_error("port " + std::to_string(number) + " is not a finite number");
  }
  // 8080.9 gives 8080 and 65535.9 still passes as 65535; -0.5 becomes -0.0, which is not below
  // zero, and so gives port 0.
  const double whole = std::trunc(number);
  if (whole < 0.0 || whole > static_cast<double>(kHighestPort)) {
    throw out_of_range(std::to_string(number));
  }
  return static_cast<std::uint16_t>(whole);
}

}  // namespace

std::uint16_t convert_port(const Value& port) {
  if (const auto* integer = port.get_if<Integer>()) {
    const std::string shown = (integer->negative ? "-" : "") + std::to_string(integer->magnitude);
    return from_whole_number(integer->negative, integer->magnitude, shown);
  }
  if (const auto* number = port.get_if<double>()) return from_floating_point(*number);
  if (const auto* text = port.get_if<std::string>()) return from_text(*text);
  throw std::runtime_error("port is neither a number nor text");
}

}  // namespace vandrel::link
