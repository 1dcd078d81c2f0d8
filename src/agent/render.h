// How decoded values appear in the agent log's info lines.
//
// Texts are quoted and escaped the way operators know from the settings files ('x', "it's",
// \\, \t, \n, \r); whole numbers in decimal; maps as {key: value, ...} in their order; lists as
// [a, b]. Every character that is not printable is escaped (\xNN, \uNNNN, \UNNNNNNNN), so that
// nothing a peer sends can split a log line, forge one or drive a terminal.
#pragma once

#include <string>

#include "link/decoded_value.h"

namespace vandrel::agent {

std::string render(const link::Value& value);

// render(), cut to at most `limit` characters' worth of bytes with "..." added when longer: for
// failure texts that quote what a peer sent.
std::string render_limited(const link::Value& value, std::size_t limit = 120);

// A text written without quotes (as `main_vandrel` is when it holds text); non-printable
// characters are still escaped.
std::string render_bare_text(const std::string& text);

}  // namespace vandrel::agent
