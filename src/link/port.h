// The port of a vandrel address, converted to a TCP port number.
//
// A port reaches the link as a whole number, a floating-point number (its fraction is dropped) or
// text holding a decimal whole number; anything else, and anything outside 0 to 65535, fails with
// a std::runtime_error that names the value.
#pragma once

#include <cstdint>

#include "link/decoded_value.h"

namespace vandrel::link {

// Text may carry ASCII blanks around the number and one leading sign; "-0" is port 0.
std::uint16_t convert_port(const Value& port);

}  // namespace vandrel::link
