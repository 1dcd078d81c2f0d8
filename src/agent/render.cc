#include "agent/render.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>

#include "base/safe_text.h"

namespace vandrel::agent {
namespace {

using link::Value;

// The text being rendered; appending stops once it is longer than `limit`, so that neither the
// time nor the memory spent grows with a value beyond what can be shown.
struct Out {
  std::string text;
  std::size_t limit;
  bool full() const { return text.size() > limit; }
};

// A byte of a byte string as its escape.
void append_byte_escape(Out& out, unsigned char byte) {
  base::TextUnit unit;
  unit.value = byte;
  unit.stray = true;
  base::append_escape(out.text, unit);
}

// `quote` is the quote character to escape, or 0 for a bare text in which quotes and
// backslashes stay as they are.
void append_text_body(Out& out, const std::string& text, char quote) {
  base::walk_text(text, [&](const base::TextUnit& unit) {
    if (out.full()) return false;
    if (quote != 0 && !unit.stray && (unit.value == U'\\' || unit.value == static_cast<char32_t>(quote))) {
      out.text.push_back('\\');
      out.text.append(unit.bytes);
    } else if (unit.safe()) {
      out.text.append(unit.bytes);
    } else {
      // A byte that starts no character (texts are checked when decoded; this keeps rendering
      // total all the same) is shown as its value, like every character that may not be shown.
      base::append_escape(out.text, unit);
    }
    return true;
  });
}

char quote_for(std::string_view text) {
  return text.find('\'') != std::string_view::npos && text.find('"') == std::string_view::npos ? '"' : '\'';
}

void append_quoted(Out& out, const std::string& text) {
  const char quote = quote_for(text);
  out.text.push_back(quote);
  append_text_body(out, text, quote);
  out.text.push_back(quote);
}

void append_bytes(Out& out, const std::string& data) {
  const char quote = quote_for(data);
  out.text.append("b");
  out.text.push_back(quote);
  for (std::size_t i = 0; i < data.size() && !out.full(); ++i) {
    const char ch = data[i];
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\' || c == static_cast<unsigned char>(quote)) {
      out.text.push_back('\\');
      out.text.push_back(ch);
    } else if (c == '\t') {
      out.text.append("\\t");
    } else if (c == '\n') {
      out.text.append("\\n");
    } else if (c == '\r') {
      out.text.append("\\r");
    } else if (c < 0x20 || c >= 0x7F) {
      append_byte_escape(out, c);
    } else {
      out.text.push_back(ch);
    }
  }
  out.text.push_back(quote);
}

// The shortest text that reads back as the same double, in decimal up to 16 digits before the
// point and in exponent form beyond (1e+16, 1.5e-05).
void append_float(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("nan");
    return;
  }
  if (std::isinf(v)) {
    out.append(v < 0 ? "-inf" : "inf");
    return;
  }
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::scientific);
  const std::string sci(buffer, result.ptr);
  const std::size_t e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  int exponent = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  const bool negative = mantissa.starts_with('-');
  if (negative) mantissa.erase(0, 1);
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  if (negative) out.push_back('-');
  if (exponent < -4 || exponent >= 16) {
    out.push_back(digits[0]);
    if (digits.size() > 1) out.append(".").append(digits, 1);
    char exp_text[16];
    std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out.append(exp_text);
  } else if (exponent < 0) {
    out.append("0.").append(static_cast<std::size_t>(-exponent - 1), '0').append(digits);
  } else {
    const auto point = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= point) {
      out.append(digits).append(point - digits.size(), '0').append(".0");
    } else {
      out.append(digits, 0, point).append(".").append(digits, point);
    }
  }
}

void append_utc_offset(std::string& out, int offset_seconds) {
  if (offset_seconds == 0) {
    out.append("datetime.timezone.utc");
    return;
  }
  // A negative offset is a day less some seconds, as time deltas are usually normalised.
  const int days = offset_seconds < 0 ? -1 : 0;
  const int seconds = offset_seconds - days * 86400;
  out.append("datetime.timezone(datetime.timedelta(");
  if (days != 0) out.append("days=").append(std::to_string(days)).append(", ");
  out.append("seconds=").append(std::to_string(seconds)).append("))");
}

void append_value(Out& out, const Value& value);

void append_date_time(std::string& out, const link::DateTime& dt) {
  out.append("datetime.datetime(");
  out.append(std::to_string(dt.year)).append(", ").append(std::to_string(dt.month)).append(", ");
  out.append(std::to_string(dt.day)).append(", ").append(std::to_string(dt.hour)).append(", ");
  out.append(std::to_string(dt.minute));
  if (dt.second != 0 || dt.microsecond != 0) out.append(", ").append(std::to_string(dt.second));
  if (dt.microsecond != 0) out.append(", ").append(std::to_string(dt.microsecond));
  if (dt.utc_offset_seconds) {
    out.append(", tzinfo=");
    append_utc_offset(out, *dt.utc_offset_seconds);
  }
  out.append(")");
}

void append_uuid(std::string& out, const link::Uuid& uuid) {
  out.append("UUID('");
  for (std::size_t i = 0; i < uuid.bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02x", uuid.bytes[i]);
    out.append(hex);
  }
  out.append("')");
}

void append_value(Out& out, const Value& value) {
  if (out.full()) return;
  std::visit(
      [&out](const auto& v) {
        std::string& text = out.text;
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, link::Nil>) {
          text.append("None");
        } else if constexpr (std::is_same_v<T, bool>) {
          text.append(v ? "True" : "False");
        } else if constexpr (std::is_same_v<T, link::Integer>) {
          if (v.negative) text.push_back('-');
          text.append(std::to_string(v.magnitude));
        } else if constexpr (std::is_same_v<T, double>) {
          append_float(text, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          append_quoted(out, v);
        } else if constexpr (std::is_same_v<T, link::Bytes>) {
          append_bytes(out, v.data);
        } else if constexpr (std::is_same_v<T, link::List>) {
          text.push_back('[');
          for (std::size_t i = 0; i < v.size() && !out.full(); ++i) {
            if (i != 0) text.append(", ");
            append_value(out, v[i]);
          }
          text.push_back(']');
        } else if constexpr (std::is_same_v<T, link::Map>) {
          text.push_back('{');
          for (std::size_t i = 0; i < v.entries.size() && !out.full(); ++i) {
            if (i != 0) text.append(", ");
            append_value(out, v.entries[i].key);
            text.append(": ");
            append_value(out, v.entries[i].value);
          }
          text.push_back('}');
        } else if constexpr (std::is_same_v<T, link::Timestamp>) {
          text.append("Timestamp(seconds=").append(std::to_string(v.seconds));
          text.append(", nanoseconds=").append(std::to_string(v.nanoseconds)).append(")");
        } else if constexpr (std::is_same_v<T, link::Extension>) {
          text.append("ExtType(code=").append(std::to_string(v.type)).append(", data=");
          append_bytes(out, v.data);
          text.append(")");
        } else if constexpr (std::is_same_v<T, link::DateTime>) {
          append_date_time(text, v);
        } else {
          append_uuid(text, v);
        }
      },
      value.kind);
}

// `text` as it is when it is no longer than `limit`; otherwise cut to at most `limit` bytes on a
// character boundary (continuation bytes never start the cut-off part), with "..." added.
std::string cut(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  text.append("...");
  return text;
}

}  // namespace

std::string render(const Value& value) { return render_limited(value, kRenderedLimit); }

std::string render_limited(const Value& value, std::size_t limit) {
  Out out{{}, limit};
  append_value(out, value);
  return cut(std::move(out.text), limit);
}

std::string render_bare_text(const std::string& text) {
  Out out{{}, kRenderedLimit};
  append_text_body(out, text, 0);
  return cut(std::move(out.text), kRenderedLimit);
}

}  // namespace vandrel::agent
