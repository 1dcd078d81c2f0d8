// How values and messages reach the agent log: render, render_limited and render_bare_text of
// decoded values (from a payload, or built with texts of any bytes), and format_record.
//
// Invariants: every rendering and every record is UTF-8 without a control character, a line or
// paragraph separator or a bidirectional control, so one record is exactly one printable line;
// render_limited cuts render's text on a character boundary, within its limit; a rendering stays
// within kRenderedLimit whatever the value; a record is its prefix, then the message at most four
// times its bytes (escapes), then one line feed.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "agent/render.h"
#include "fuzz_support.h"
#include "link/payload_decoder.h"
#include "local/agent_log.h"

namespace {

using vandrel::fuzz::require;
using vandrel::link::Value;

// Besides what is_one_printable_line refuses: the characters that reorder or hide what a terminal
// shows (bidirectional embeddings, overrides, isolates and marks; zero-width characters).
bool shows_as_written(std::string_view text) {
  if (!vandrel::fuzz::is_one_printable_line(text)) return false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = vandrel::base::utf8_sequence_length(text, i);
    const char32_t c = vandrel::base::utf8_code_point(text, i, length);
    if ((c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
        c == 0x061C || c == 0xFEFF) {
      return false;
    }
    i += length;
  }
  return true;
}

// A value of any shape whose texts and byte strings hold any bytes (the decoder lets only UTF-8
// texts through; the renderer must be total all the same).
Value built_value(FuzzedDataProvider& in, int depth) {
  switch (in.ConsumeIntegralInRange(0, depth > 8 ? 9 : 11)) {
    case 0:
      return vandrel::link::Nil{};
    case 1:
      return in.ConsumeBool();
    case 2:
      return vandrel::link::Integer{in.ConsumeBool(), in.ConsumeIntegral<std::uint64_t>()};
    case 3:
      return in.ConsumeFloatingPoint<double>();
    case 4:
      return in.ConsumeRandomLengthString(64);
    case 5:
      return vandrel::link::Bytes{in.ConsumeRandomLengthString(64)};
    case 6:
      return vandrel::link::Timestamp{in.ConsumeIntegral<std::int64_t>(), in.ConsumeIntegral<std::uint32_t>()};
    case 7:
      return vandrel::link::Extension{in.ConsumeIntegral<std::int8_t>(), in.ConsumeRandomLengthString(16)};
    case 8: {
      vandrel::link::DateTime t;
      t.year = in.ConsumeIntegral<int>();
      t.month = in.ConsumeIntegral<int>();
      t.day = in.ConsumeIntegral<int>();
      t.hour = in.ConsumeIntegral<int>();
      t.minute = in.ConsumeIntegral<int>();
      t.second = in.ConsumeIntegral<int>();
      t.microsecond = in.ConsumeIntegral<int>();
      if (in.ConsumeBool()) t.utc_offset_seconds = in.ConsumeIntegralInRange(-86399, 86399);
      return t;
    }
    case 9: {
      vandrel::link::Uuid uuid;
      for (auto& byte : uuid.bytes) byte = in.ConsumeIntegral<std::uint8_t>();
      return uuid;
    }
    case 10: {
      vandrel::link::List list;
      const int count = in.ConsumeIntegralInRange(0, 8);
      for (int i = 0; i < count; ++i) list.push_back(built_value(in, depth + 1));
      return list;
    }
    default: {
      vandrel::link::Map map;
      const int count = in.ConsumeIntegralInRange(0, 8);
      for (int i = 0; i < count; ++i) {
        Value key = in.ConsumeBool() ? Value(in.ConsumeRandomLengthString(16))
                                     : Value(vandrel::link::Bytes{in.ConsumeRandomLengthString(16)});
        map.entries.push_back(vandrel::link::MapEntry{std::move(key), built_value(in, depth + 1)});
      }
      return map;
    }
  }
}

void check_rendering(const Value& value, std::size_t limit) {
  const std::string full = vandrel::agent::render(value);
  require(shows_as_written(full), "a rendering is one printable line");
  require(full.size() <= vandrel::agent::kRenderedLimit + 3, "a rendering stays within its limit");
  const std::string limited = vandrel::agent::render_limited(value, limit);
  require(shows_as_written(limited), "a limited rendering is one printable line");
  if (full.size() <= limit) {
    require(limited == full, "a rendering within the limit is not cut");
  } else {
    require(limited.ends_with("..."), "a cut rendering ends with ...");
    const std::string_view kept(limited.data(), limited.size() - 3);
    require(kept.size() <= limit && kept.size() + 3 >= limit, "a rendering is cut within 3 bytes of its limit");
    require(full.starts_with(kept), "a cut rendering is the start of the whole one");
  }
}

}  // namespace

// libFuzzer names the entry point.
// NOLINTNEXTLINE(readability-identifier-naming)
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const int mode = in.ConsumeIntegralInRange(0, 3);
  const auto limit = in.ConsumeIntegralInRange<std::size_t>(0, 300);
  switch (mode) {
    case 0: {
      const std::string payload = in.ConsumeRemainingBytesAsString();
      try {
        check_rendering(vandrel::link::decode_payload(payload), limit);
      } catch (const std::runtime_error&) {
        // A payload that does not decode is never rendered.
      }
      break;
    }
    case 1:
      check_rendering(built_value(in, 0), limit);
      break;
    case 2: {
      const std::string text = in.ConsumeRemainingBytesAsString();
      const std::string bare = vandrel::agent::render_bare_text(text);
      require(shows_as_written(bare), "a bare text is one printable line");
      require(bare.size() <= std::min(4 * text.size(), vandrel::agent::kRenderedLimit + 3),
              "a bare text is at most four times its bytes, and within the limit");
      break;
    }
    default: {
      using namespace std::chrono;
      const auto level = static_cast<vandrel::local::LogLevel>(10 * in.ConsumeIntegralInRange(1, 4));
      // Any time a system clock can show, from 1900 to 2200.
      const system_clock::time_point when =
          system_clock::time_point(seconds(in.ConsumeIntegralInRange<std::int64_t>(-2'208'988'800, 7'258'118'400))) +
          nanoseconds(in.ConsumeIntegralInRange(0, 999'999'999));
      const std::string message = in.ConsumeRemainingBytesAsString();
      const std::string record = vandrel::local::format_record(when, level, message);
      require(record.ends_with('\n'), "a record ends with a line feed");
      const std::string_view line(record.data(), record.size() - 1);
      require(vandrel::fuzz::is_one_printable_line(line), "a record is one printable line");
      require(line.find(" [VandrelAgent] ") == 23, "the logger's name stands after the time");
      require(line.size() <= 48 + 4 * message.size(), "a message takes at most four times its bytes");
      break;
    }
  }
  return 0;
}
