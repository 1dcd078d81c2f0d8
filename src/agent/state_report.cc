#include "agent/state_report.h"

#include "agent/patch_verification.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <tuple>

#include "base/safe_text.h"

namespace vandrel::agent {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

void append_json_u_escape(std::string& out, char32_t c) {
  char escape[16];
  std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
  out.append(escape);
}

// JSON text without its quotes: the escapes JSON requires, and every character that may not be
// shown as it is as \uXXXX (a pair of them beyond U+FFFF); bytes that start no UTF-8 character
// become U+FFFD, so that the file is always UTF-8.
std::string json_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Almost every text here is printable ASCII without quotes or backslashes: that run is copied
  // whole, and only what follows it is walked character by character.
  const auto plain = [](char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; };
  // The run ends at the first byte outside plain ASCII, whether char is signed or not, so the cut
  // can never fall inside a multi-byte character. For a"b the run is 1 byte, and the walk starts
  // at the quote.
  const auto run = static_cast<std::size_t>(std::find_if_not(text.begin(), text.end(), plain) - text.begin());
  out.append(text.substr(0, run));
  text.remove_prefix(run);
  base::walk_text(text, [&out](const base::TextUnit& unit) {
    const char32_t c = unit.value;
    // Tested before the value is looked at, so that a byte belonging to no character is not taken
    // for a quote or a backslash.
    if (unit.stray) {
      out.append("\\ufffd");
    } else if (c == '"') {
      out.append("\\\"");
    } else if (c == '\\') {
      out.append("\\\\");
    } else if (c == '\n') {
      // The short form matters beyond JSON: label_value shares this function, and the Prometheus
      // format writes a line feed in a label as \n.
      out.append("\\n");
    } else if (unit.safe()) {
      out.append(unit.bytes);
    } else if (c > 0xFFFF) {
      append_json_u_escape(out, 0xD800 + ((c - 0x10000) >> 10));
      append_json_u_escape(out, 0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      append_json_u_escape(out, c);
    }
  });
  return out;
}

std::string json_text(std::string_view text) { return "\"" + json_escaped(text) + "\""; }

// Serves both kinds of optional time in AgentState, clock times and whole seconds; the matching
// rfc3339_utc overload is picked by type. An empty one becomes a bare null, without quotes.
template <typename Time>
std::string json_time(const std::optional<Time>& when) {
  return when ? json_text(rfc3339_utc(*when)) : "null";
}

std::string json_time(TimePoint when) { return json_text(rfc3339_utc(when)); }

// Negative once the certificate has expired. The time is floored to seconds before subtracting, so
// the arithmetic stays in whole seconds: in a clock's nanoseconds, an expiry in the year 9999
// would overflow 64 bits. With expiry at second 100 and now at 99.4, the result is 1.
std::int64_t seconds_left(std::chrono::sys_seconds expiry, TimePoint now) {
  return (expiry - std::chrono::floor<seconds>(now)).count();
}

// A Prometheus label value needs backslash, double quote and line feed escaped as JSON escapes
// them; JSON's escapes of the other control characters keep the value on one printable line.
std::string label_value(std::string_view text) { return json_escaped(text); }

std::string seconds_with_fraction(TimePoint when) {
  const long long ms = duration_cast<milliseconds>(when.time_since_epoch()).count();
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%03lld", ms / 1000, ms % 1000 < 0 ? -(ms % 1000) : ms % 1000);
  return text;
}

// Writes a metric that has a single sample, with its HELP and TYPE lines. Nothing is escaped here:
// help must be free of line feeds and backslashes, value must already be a number, and labels must
// come complete with braces and escaped values.
void metric(std::string& out, std::string_view name, std::string_view type, std::string_view help,
            const std::string& value, std::string_view labels = {}) {
  out.append("# HELP vandrel_agent_").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE vandrel_agent_").append(name).append(" ").append(type).append("\n");
  out.append("vandrel_agent_").append(name).append(labels).append(" ").append(value).append("\n");
}

std::string time_or_zero(const std::optional<TimePoint>& when) { return when ? seconds_with_fraction(*when) : "0"; }

// "12.345": seconds with milliseconds.
std::string seconds_text(std::chrono::milliseconds duration) {
  // A negative duration is shown as zero, which also keeps the remainder below from going
  // negative. 45 ms gives 0.045.
  const long long ms = duration.count() < 0 ? 0 : duration.count();
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%03lld", ms / 1000, ms % 1000);
  return text;
}

constexpr const char* kPatchPhases[] = {"idle", "staging", "swapping", "completing", "verifying", "keeping",
                                        "rolling back", "rolled back"};

// Guards values that go into the metrics unquoted. An empty text is refused, and so are signs and
// spaces; 18 digits at most keep the number within 64 bits.
bool is_decimal(std::string_view text) {
  if (text.empty() || text.size() > 18) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

namespace {

// Fills from the right and pads with zeros, so 7 in two digits is 07. The value must not be
// negative and digits must not exceed the 8 bytes of the buffer; a value too wide loses its
// leading digits.
void append_digits(std::string& out, long long value, int digits) {
  char text[8];
  for (int i = digits - 1; i >= 0; --i) {
    text[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(text, static_cast<std::size_t>(digits));
}

// The civil date and time by calendar arithmetic alone (no time-zone lookup: this is UTC), as the
// state files are written every few seconds.
std::string rfc3339_text(std::chrono::sys_seconds when, long long millis) {
  // Rounding down, not towards zero, keeps second_of_day within 0 to 86399 even before 1970. A
  // second_of_day of 41400 gives 11 hours, 690 % 60 = 30 minutes and 0 seconds.
  const std::chrono::sys_days day = std::chrono::floor<std::chrono::days>(when);
  const std::chrono::year_month_day date(day);
  const long long second_of_day = (when - day).count();
  std::string text;
  text.reserve(24);
  append_digits(text, static_cast<int>(date.year()), 4);
  text.push_back('-');
  append_digits(text, static_cast<unsigned>(date.month()), 2);
  text.push_back('-');
  append_digits(text, static_cast<unsigned>(date.day()), 2);
  text.push_back('T');
  append_digits(text, second_of_day / 3600, 2);
  text.push_back(':');
  append_digits(text, second_of_day / 60 % 60, 2);
  text.push_back(':');
  append_digits(text, second_of_day % 60, 2);
  text.push_back('.');
  append_digits(text, millis, 3);
  text.push_back('Z');
  return text;
}

}  // namespace

// Both steps round down so that the milliseconds are always 0 to 999. One millisecond before the
// epoch becomes second -1 plus 999 ms, written 1969-12-31T23:59:59.999Z.
std::string rfc3339_utc(TimePoint when) {
  const auto ms = std::chrono::floor<milliseconds>(when);
  const auto whole = std::chrono::floor<seconds>(ms);
  return rfc3339_text(whole, (ms - whole).count());
}

std::string rfc3339_utc(std::chrono::sys_seconds when) { return rfc3339_text(when, 0); }

[[gnu::hot]] bool differs_in_substance(const AgentState& a, const AgentState& b) {
  const auto substance = [](const AgentState& s) {
    return std::tie(s.main_vandrel, s.patch_unixtime, s.last_patch, s.last_model_sync, s.server_held_stopped,
                    s.last_error, s.expiring_certificate, s.certificate_expiry, s.patches_applied, s.patch_phase,
                    s.failed_patch_time, s.next_patch_attempt, s.signed_patches_required, s.trusted_keys,
                    s.undo_available, s.undo_patch_time, s.undo_of_patch_time, s.rollback_unhealthy,
                    s.last_health_check_passed, s.patches_rolled_back);
  };
  return substance(a) != substance(b);
}

std::string status_json(const AgentState& s, TimePoint now) {
  std::string out = "{\n";
  const auto field = [&out](std::string_view name, const std::string& value, bool last = false) {
    out.append("  \"").append(name).append("\": ").append(value).append(last ? "\n" : ",\n");
  };
  field("agent_version", json_text(s.version));
  field("server_name", json_text(s.server_name));
  field("started_at", json_time(s.started));
  field("written_at", json_time(now));
  field("main_vandrel", s.main_vandrel.empty() ? "null" : json_text(s.main_vandrel));
  field("patch_unixtime", json_text(s.patch_unixtime));
  field("last_poll_at", json_time(s.last_poll));
  field("last_patch_at", json_time(s.last_patch));
  field("last_model_sync_at", json_time(s.last_model_sync));
  field("server_held_stopped_for_patch", s.server_held_stopped ? "true" : "false");
  field("patch_phase", json_text(s.patch_phase));
  field("last_patch_downtime_seconds", s.last_patch_downtime ? seconds_text(*s.last_patch_downtime) : "null");
  field("failed_patch_time", s.failed_patch_time.empty() ? "null" : json_text(s.failed_patch_time));
  field("failed_patch_reason", s.failed_patch_time.empty() ? "null" : json_text(s.failed_patch_reason));
  field("next_patch_attempt_at", json_time(s.next_patch_attempt));
  field("last_error", s.last_error_at ? json_text(s.last_error) : "null");
  field("last_error_at", json_time(s.last_error_at));
  field("signed_patches_required", s.signed_patches_required ? "true" : "false");
  field("trusted_keys", std::to_string(s.trusted_keys));
  field("undo_available", s.undo_available ? "true" : "false");
  field("undo_patch_time", s.undo_available ? json_text(s.undo_patch_time) : "null");
  field("undo_of_patch_time", s.undo_available ? json_text(s.undo_of_patch_time) : "null");
  field("undo_kept_bytes", std::to_string(s.undo_available ? s.undo_kept_bytes : 0));
  field("last_health_check", s.last_health_check_at ? json_text(s.last_health_check) : "null");
  field("last_health_check_passed", s.last_health_check_at ? (s.last_health_check_passed ? "true" : "false") : "null");
  field("last_health_check_result", s.last_health_check_at ? json_text(s.last_health_check_result) : "null");
  field("last_health_check_at", json_time(s.last_health_check_at));
  field("rollback_unhealthy", s.rollback_unhealthy ? "true" : "false");
  field("certificate_expiring_first", s.certificate_expiry ? json_text(s.expiring_certificate) : "null");
  field("certificate_expires_at", json_time(s.certificate_expiry));
  field("certificate_seconds_left",
        s.certificate_expiry ? std::to_string(seconds_left(*s.certificate_expiry, now)) : "null");
  out.append("  \"counters\": {\n");
  out.append("    \"sync_runs\": ").append(std::to_string(s.sync_runs)).append(",\n");
  out.append("    \"patches_applied\": ").append(std::to_string(s.patches_applied)).append(",\n");
  out.append("    \"failed_records\": ").append(std::to_string(s.failed_records)).append(",\n");
  out.append("    \"errors\": ").append(std::to_string(s.errors)).append(",\n");
  out.append("    \"patches_rejected\": {");
  for (const RejectionKind kind : kRejectionKinds) {
    const char* label = rejection_label(kind);
    const auto count = s.patches_rejected.find(label);
    out.append(kind == kRejectionKinds[0] ? "\"" : ", \"").append(label).append("\": ");
    out.append(std::to_string(count == s.patches_rejected.end() ? 0 : count->second));
  }
  out.append("},\n");
  out.append("    \"patches_rolled_back\": {");
  for (const char* label : kRollbackReasons) {
    const auto count = s.patches_rolled_back.find(label);
    out.append(label == kRollbackReasons[0] ? "\"" : ", \"").append(label).append("\": ");
    out.append(std::to_string(count == s.patches_rolled_back.end() ? 0 : count->second));
  }
  out.append("}\n");
  out.append("  }\n}\n");
  return out;
}

std::string prometheus_text(const AgentState& s, TimePoint now) {
  std::string out;
  metric(out, "info", "gauge", "The agent's version and the name every vandrel certificate must carry.", "1",
         "{version=\"" + label_value(s.version) + "\",server_name=\"" + label_value(s.server_name) + "\"}");
  metric(out, "start_time_seconds", "gauge", "When the agent's process started, in seconds since the epoch.",
         seconds_with_fraction(s.started));
  metric(out, "state_written_timestamp_seconds", "gauge",
         "When the agent wrote this file; rewritten at least every 36 s while the agent lives.",
         seconds_with_fraction(now));
  metric(out, "main_vandrel_held", "gauge", "1 while the agent holds a main vandrel, else 0.",
         s.main_vandrel.empty() ? "0" : "1");
  if (is_decimal(s.patch_unixtime)) {
    metric(out, "patch_time_seconds", "gauge", "The local patch time the server settings record.", s.patch_unixtime);
  }
  metric(out, "last_poll_timestamp_seconds", "gauge", "When the last poll got a patch time; 0 before the first.",
         time_or_zero(s.last_poll));
  metric(out, "last_patch_timestamp_seconds", "gauge", "When the last patch completed; 0 before the first.",
         time_or_zero(s.last_patch));
  metric(out, "last_model_sync_timestamp_seconds", "gauge",
         "When the last model sync placed both sets; 0 before the first.", time_or_zero(s.last_model_sync));
  metric(out, "server_held_stopped", "gauge", "1 while the agent holds the server stopped for a pending patch.",
         s.server_held_stopped ? "1" : "0");
  out.append("# HELP vandrel_agent_patch_phase 1 for the phase the patch under way is in, 0 for the others.\n");
  out.append("# TYPE vandrel_agent_patch_phase gauge\n");
  for (const char* phase : kPatchPhases) {
    // A label value in the manner of a metric name: "rolling_back".
    std::string label(phase);
    std::replace(label.begin(), label.end(), ' ', '_');
    out.append("vandrel_agent_patch_phase{phase=\"").append(label).append("\"} ");
    out.append(s.patch_phase == phase ? "1" : "0").append("\n");
  }
  if (s.last_patch_downtime) {
    metric(out, "last_patch_downtime_seconds", "gauge",
           "The last patch's server downtime, from the first stop run to the start run.",
           seconds_text(*s.last_patch_downtime));
  }
  if (is_decimal(s.failed_patch_time)) {
    metric(out, "failed_patch_time_seconds", "gauge", "The patch time of the patch that was rolled back and is not tried again.",
           s.failed_patch_time);
  }
  metric(out, "next_patch_attempt_timestamp_seconds", "gauge",
         "While a patch's attempts wait out their backoff, when the next may begin; 0 otherwise.",
         time_or_zero(s.next_patch_attempt));
  metric(out, "last_error_timestamp_seconds", "gauge", "When the last error was recorded; 0 before the first.",
         time_or_zero(s.last_error_at));
  if (s.certificate_expiry) {
    metric(out, "certificate_expiry_timestamp_seconds", "gauge",
           "When the first of the vandrel's and the trust file's certificates to expire expires.",
           std::to_string(s.certificate_expiry->time_since_epoch().count()),
           "{subject=\"" + label_value(s.expiring_certificate) + "\"}");
  }
  metric(out, "sync_runs_total", "counter", "Sync runs started.", std::to_string(s.sync_runs));
  metric(out, "patches_applied_total", "counter", "Patches completed.", std::to_string(s.patches_applied));
  metric(out, "failed_records_total", "counter", "File records that could not be placed.",
         std::to_string(s.failed_records));
  metric(out, "errors_total", "counter", "Error records.", std::to_string(s.errors));
  out.append("# HELP vandrel_agent_patches_rejected_total Patches refused at their verification, by the check that failed.\n");
  out.append("# TYPE vandrel_agent_patches_rejected_total counter\n");
  for (const RejectionKind kind : kRejectionKinds) {
    const char* label = rejection_label(kind);
    const auto count = s.patches_rejected.find(label);
    out.append("vandrel_agent_patches_rejected_total{reason=\"").append(label).append("\"} ");
    out.append(std::to_string(count == s.patches_rejected.end() ? 0 : count->second)).append("\n");
  }
  metric(out, "signed_patches_required", "gauge", "1 while the host applies only patches signed by a trusted key.",
         s.signed_patches_required ? "1" : "0");
  metric(out, "trusted_keys", "gauge", "The usable publisher keys the host trusts.", std::to_string(s.trusted_keys));
  out.append("# HELP vandrel_agent_patches_rolled_back_total Patches rolled back, by why.\n");
  out.append("# TYPE vandrel_agent_patches_rolled_back_total counter\n");
  for (const char* label : kRollbackReasons) {
    const auto count = s.patches_rolled_back.find(label);
    out.append("vandrel_agent_patches_rolled_back_total{reason=\"").append(label).append("\"} ");
    out.append(std::to_string(count == s.patches_rolled_back.end() ? 0 : count->second)).append("\n");
  }
  metric(out, "failed_patch_undone_by_operator", "gauge",
         "1 while the patch remembered as failed is one an operator undid.",
         !s.failed_patch_time.empty() && s.failed_patch_reason == kUndoneByOperator ? "1" : "0");
  metric(out, "undo_available", "gauge", "1 while a kept patch can be undone by vandrel_agent --rollback.",
         s.undo_available ? "1" : "0");
  if (s.undo_available && is_decimal(s.undo_patch_time)) {
    metric(out, "undo_patch_time_seconds", "gauge", "The patch time an undo would bring back.", s.undo_patch_time);
  }
  metric(out, "undo_kept_bytes", "gauge", "The bytes the files kept for an undo hold.",
         std::to_string(s.undo_available ? s.undo_kept_bytes : 0));
  if (s.last_health_check_at) {
    const std::string check = "{check=\"" + label_value(s.last_health_check) + "\"}";
    metric(out, "last_health_check_passed", "gauge", "1 when the last health check run passed, 0 when it failed.",
           s.last_health_check_passed ? "1" : "0", check);
    metric(out, "last_health_check_timestamp_seconds", "gauge", "When the last health check ran.",
           time_or_zero(s.last_health_check_at), check);
  }
  metric(out, "rollback_unhealthy", "gauge",
         "1 while the last rollback found the old files failing too (not up, or a health check failed).",
         s.rollback_unhealthy ? "1" : "0");
  return out;
}

// Escaping is applied once to the finished line, so the parts are joined raw; escaping a part
// beforehand would double its backslashes. The phase is mentioned only while it is not idle.
std::string status_line(const AgentState& s) {
  std::string line = "main vandrel " + (s.main_vandrel.empty() ? std::string("none") : s.main_vandrel);
  line += ", patch time " + (s.patch_unixtime.empty() ? std::string("none") : s.patch_unixtime);
  line += ", last poll " + (s.last_poll ? rfc3339_utc(*s.last_poll) : std::string("none"));
  if (s.patch_phase != "idle") line += ", patch " + s.patch_phase;
  if (s.server_held_stopped) line += ", server stopped for a patch";
  // One line of printable text: systemd shows it as it is.
  return json_escaped(line);
}

}  // namespace vandrel::agent
