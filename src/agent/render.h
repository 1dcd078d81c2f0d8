// How decoded values appear in the agent log's info lines.
//
// Texts are quoted and escaped the way operators know from the settings files ('x', "it's",
// \\, \t, \n, \r); whole numbers in decimal; maps as {key: value, ...} in their order; lists as
// [a, b]. Every character that is not printable is escaped (\xNN, \uNNNN, \UNNNNNNNN), so that
// nothing a peer sends can split a log line, forge one or drive a terminal. A rendering is cut at
// a limit of bytes, on a character boundary, with "..." added: rendered, a few bytes of a payload
// can take ten times as many (an extension value of 3 bytes takes some 30), and the work stops at
// the limit, so a value from a peer never makes a long log line nor a long rendering.
#pragma once

#include <cstddef>
#include <string>

#include "link/decoded_value.h"

namespace vandrel::agent {

// The longest rendering for a log line: far beyond any main record or pair of addresses.
inline constexpr std::size_t kRenderedLimit = 4096;

// The whole value, up to kRenderedLimit bytes.
std::string render(const link::Value& value);

// The same, cut at `limit` bytes instead: for failure texts that quote what a peer sent.
std::string render_limited(const link::Value& value, std::size_t limit = 120);

// A text written without quotes (as `main_vandrel` is when it holds text), up to kRenderedLimit
// bytes; non-printable characters are still escaped.
std::string render_bare_text(const std::string& text);

}  // namespace vandrel::agent
