// The agent's state as the tools of a fleet read it: the figures, and their three renderings.
//
// status.json is one JSON object (times in UTC, RFC 3339 with milliseconds; null for what has not
// happened yet); the metrics are the Prometheus text exposition format, every name prefixed
// "vandrel_agent_" with its unit in the name, as a node exporter's textfile collector reads them;
// the status line is what systemd shows for the service. Texts that came from outside (error
// texts, the main record) are escaped for each format, and bytes that are not UTF-8 become U+FFFD.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace vandrel::agent {

using TimePoint = std::chrono::system_clock::time_point;

struct AgentState {
  std::string version;
  std::string server_name;  // the name every vandrel certificate must carry
  TimePoint started{};
  std::string main_vandrel;  // "IP:PORT" of the main vandrel held; empty when none is held
  std::string patch_unixtime;
  std::optional<TimePoint> last_poll;        // the last poll that got a valid patch time
  std::optional<TimePoint> last_patch;       // the last patch completed (server started)
  std::optional<TimePoint> last_model_sync;  // the last model sync with both sets placed
  // Where the patch under way is: idle, staging, swapping, completing, verifying, keeping,
  // rolling back.
  std::string patch_phase = "idle";
  // The last patch's server downtime: from the first stop run to the start run.
  std::optional<std::chrono::milliseconds> last_patch_downtime;
  // The patch that was rolled back and is not tried again, and why; empty when there is none.
  std::string failed_patch_time;
  std::string failed_patch_reason;
  // While the attempts at a patch wait out their backoff: when the next may begin.
  std::optional<TimePoint> next_patch_attempt;
  std::string last_error;
  std::optional<TimePoint> last_error_at;
  // The certificate (of a vandrel, or of the trust file) that expires first, as the last handshake
  // found it.
  std::string expiring_certificate;
  // In whole seconds, as certificates give it: up to the year 9999.
  std::optional<std::chrono::sys_seconds> certificate_expiry;
  std::uint64_t sync_runs = 0;
  std::uint64_t patches_applied = 0;
  std::uint64_t failed_records = 0;
  std::uint64_t errors = 0;
  // Patches refused at their verification, by the check that failed (see rejection_label).
  std::map<std::string, std::uint64_t> patches_rejected;
  // How many usable keys the host trusts, as the last verification (or the start) found them.
  std::uint64_t trusted_keys = 0;
  // The undo on offer (see undo_available): the kept patch it would undo, the patch time it would
  // bring back, and the bytes its kept files hold.
  std::string undo_of_patch_time;
  std::string undo_patch_time;
  std::uint64_t undo_kept_bytes = 0;
  // The last health check run: its name, how it ended, and when (whether it passed: below).
  std::string last_health_check;
  std::string last_health_check_result;
  std::optional<TimePoint> last_health_check_at;
  // Patches rolled back, by why (see kRollbackReasons).
  std::map<std::string, std::uint64_t> patches_rolled_back;
  // The flags last, together.
  bool server_held_stopped = false;  // stopped for a patch that has not completed
  // Whether the host runs only signed patches (a "*.pub" in its trusted keys folder, or a folder
  // it cannot use).
  bool signed_patches_required = false;
  // Whether an undo is on offer: a patch is kept and its kept files are all there.
  bool undo_available = false;
  bool last_health_check_passed = false;
  // The last rollback's verification found the old files failing too (not up, or a check failed);
  // false again once a verification passes.
  bool rollback_unhealthy = false;

  bool operator==(const AgentState&) const = default;
};

// Why patches are rolled back, as the counters name it: the server did not come up on the patch
// (or its start failed), a health check failed, a target would not take its file, a fault of the
// host undid the swap (the patch is tried again), an operator undid a kept patch.
inline constexpr const char* kRollbackReasons[] = {"server_not_up", "check_failed", "target_refused", "host_fault",
                                                   "operator"};
// The reason a patch undone by an operator is remembered with.
inline constexpr char kUndoneByOperator[] = "undone by the operator";

// The figures whose change is worth a report at once; the rest (times of the routine polls and
// errors, counters) may wait for the next regular one.
bool differs_in_substance(const AgentState& a, const AgentState& b);

std::string status_json(const AgentState& state, TimePoint now);
std::string prometheus_text(const AgentState& state, TimePoint now);
// "main vandrel 10.0.0.5:7000, patch time 1700000000, last poll 2026-12-16 11:30:00 UTC"
std::string status_line(const AgentState& state);

// "2026-12-16T11:30:00.123Z"
std::string rfc3339_utc(TimePoint when);
std::string rfc3339_utc(std::chrono::sys_seconds when);

}  // namespace vandrel::agent
