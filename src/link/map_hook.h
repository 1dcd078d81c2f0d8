// The map hook applied to every decoded map: tagged maps become date-times and UUIDs.
//
// A map holding the text key "__datetime__" becomes the date-time its text gives; otherwise one
// holding the text key "__uuid__" becomes that UUID; every other map comes back unchanged. A tagged
// value that is not text or does not parse throws std::runtime_error naming the key.
#pragma once

#include <string_view>

#include "link/decoded_value.h"

namespace vandrel::link {

Value msgpack_decode(Map map);

// ISO 8601: a calendar date (YYYY, YYYY-MM, YYYY-MM-DD, YYYYMMDD) or week date (YYYY-Www[-D],
// YYYYWww[D]), optionally one separator character and a time (hh, hh:mm, hhmm, hh:mm:ss, hhmmss,
// seconds optionally with a fraction), then optionally Z or an offset (±HH, ±HHMM, ±HH:MM).
// 24:00 is midnight at the start of the next day. Throws std::runtime_error otherwise.
DateTime parse_iso8601_datetime(std::string_view text);

// 32 hex digits in either case, hyphens anywhere, optionally in one pair of braces, optionally
// after a "urn:uuid:" prefix in either case. Throws std::runtime_error otherwise.
Uuid parse_uuid_text(std::string_view text);

}  // namespace vandrel::link
