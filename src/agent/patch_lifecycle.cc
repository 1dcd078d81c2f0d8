// The life of a patch, in one place: a poll finds it newer → its files are staged while the server
// runs → at its end they are sealed (every target checked, every replaced file kept) → the server
// is stopped and the files swapped in → the completion (the one-shot script, the start) → the
// server watched until it is up → the patch kept, or rolled back to the exact old tree and
// remembered as failed. Each step is recorded before it is taken, and a process started after a
// kill takes the patch up at the step the journal names, through the same functions.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "agent/patch_manifest.h"
#include "agent/trusted_keys.h"
#include "agent/vandrel_agent.h"
#include "agent/vandrel_rules.h"
#include "base/backoff.h"
#include "base/free_memory.h"
#include "base/safe_text.h"
#include "base/system_error.h"
#include "base/unique_fd.h"
#include "local/file_io.h"

namespace vandrel::agent {

namespace {

using local::PatchPhase;
using local::RollbackKind;
using std::chrono::seconds;

constexpr std::string_view kTargetRefused = "a target will not take its file: ";

// How long the server has to come up after a start, and how often it is asked meanwhile.
constexpr seconds kVerificationWindow{60};
constexpr seconds kVerificationStep{10};
// The waits between attempts that keep ending before their swap, and between resumptions that
// keep failing: 30 s, doubling up to 30 minutes, each spread by a tenth.
constexpr base::Backoff kRetries{std::chrono::seconds(30), std::chrono::minutes(30), 0.1};

std::string window_text() { return std::to_string(kVerificationWindow.count()) + " s"; }

// A check's output in a record: every unit that may not be shown as it is escaped, in quotes, on
// one line; as long as the check's bounds let it be.
std::string quoted_output(std::string_view output) { return "'" + base::escaped(output) + "'"; }

// How a health check failed, for the rollback's record: its name, its exit status (or that it was
// killed, or why it did not run) and the first line of its output.
std::string check_failure_text(const local::HealthCheckResult& failure) {
  if (failure.name.empty()) return "the health checks could not run: " + failure.result;
  return "health check " + failure.name + " failed: " + failure.result +
         (failure.first_line.empty() ? std::string(", no output")
                                     : ", first line of its output " + quoted_output(failure.first_line));
}

// Why a patch was rolled back, as the counters name it.
const char* rollback_label(const local::PatchJournal& journal) {
  if (journal.rollback_kind == RollbackKind::by_operator) return "operator";
  if (journal.rollback_reason.starts_with(kTargetRefused)) return "target_refused";
  if (journal.rollback_kind == RollbackKind::undone) return "host_fault";
  if (journal.rollback_reason.starts_with("health check") || journal.rollback_reason.starts_with("the health checks")) {
    return "check_failed";
  }
  return "server_not_up";
}

std::string shown_time(const std::string& time) { return time.empty() ? std::string("(none)") : time; }

}  // namespace

std::chrono::milliseconds VandrelAgent::backoff(int failures) const {
  return kRetries.wait(failures, env_.random ? env_.random() : 0.5);
}

void VandrelAgent::show_patch_phase() {
  const bool over = patch_.phase() == PatchPhase::idle && state_.patch_phase != local::phase_name(PatchPhase::idle);
  state_.patch_phase = local::phase_name(patch_.phase());
  if (over) release_patch_memory();
  publish_state();
}

void VandrelAgent::release_patch_memory() {
  std::map<std::string, StagedContent>().swap(staged_contents_);
  manifest_.reset();
  // The lists of a patch of many files leave their memory with the allocator, which keeps it
  // from the system (100,000 files: some 100 MiB): given back, the agent idles at its own size
  // again for the months until the next patch.
  base::give_back_free_memory();
}

void VandrelAgent::show_memory() {
  state_.failed_patch_time = memory_.patches.empty() ? std::string() : memory_.patches.front().patch_time;
  state_.failed_patch_reason = memory_.patches.empty() ? std::string() : memory_.patches.front().reason;
}

[[gnu::hot]] bool VandrelAgent::begin_patch(const std::string& vandrel_time) {
  // Compared as text: byte order of UTF-8 is code point order.
  if (vandrel_time <= patch_unixtime) return false;
  if (!memory_.problem.empty() || memory_.remembers(vandrel_time)) {
    // Read again: an operator lets a patch be tried again by removing it from the memory (or the
    // whole file), and mends a memory that could not be read.
    memory_ = failed_file_.read();
    show_memory();
    if (!memory_.problem.empty()) {
      // Failing closed: a patch the memory may hold is not applied again, at the cost of waiting.
      if (memory_.problem != memory_problem_said_) {
        memory_problem_said_ = memory_.problem;
        report_error(memory_.problem + "; no patch is applied until it can be read");
      }
      return false;
    }
    memory_problem_said_.clear();
    if (memory_.remembers(vandrel_time)) return false;
  }
  const SteadyTime now = env_.steady();
  if (attempts_.next && now < *attempts_.next && vandrel_time <= attempts_.greatest_tried) return false;
  attempts_.greatest_tried = std::max(attempts_.greatest_tried, vandrel_time);
  try {
    patch_.begin(vandrel_time, patch_unixtime);
  } catch (const std::exception&) {
    // A journal that cannot be written (a full disk) is an attempt that failed like any other.
    note_failed_attempt();
    clear_journal_leftovers();
    throw;
  }
  state_.next_patch_attempt.reset();
  staged_contents_.clear();
  manifest_.reset();
  try {
    hashing_ = read_trusted_keys(env_.installation.trusted_keys_folder()).required();
  } catch (const local::HostFault&) {
    // Read again at the patch's end, where it counts; meanwhile every file is hashed.
    hashing_ = true;
  }
  show_patch_phase();
  return true;
}

void VandrelAgent::clear_journal_leftovers() {
  // A write of the journal (or of the kept patch's journal) that failed may have left its new file
  // beside it, under a name no later write looks for: it goes now, or with the next state write.
  const bool journal = journal_file_.take_write_failure();
  const bool kept = kept_file_.take_write_failure();
  if (journal || kept) publisher_.clear_leftovers();
}

void VandrelAgent::note_failed_attempt() {
  ++attempts_.failures;
  // The first failure is tried again at the next run, as any other.
  if (attempts_.failures < 2) return;
  const std::chrono::milliseconds wait = backoff(attempts_.failures - 1);
  attempts_.next = env_.steady() + wait;
  state_.next_patch_attempt = env_.clock() + wait;
}

void VandrelAgent::discard_attempt() {
  patch_.discard();
  drop_pending_manifest();
  note_failed_attempt();
  show_patch_phase();
}

void VandrelAgent::give_up_staging() {
  if (patch_.phase() != PatchPhase::staging) return;
  discard_attempt();
}

bool VandrelAgent::remember_failed(const std::string& patch_time, const std::string& reason) {
  // Read first: what an operator let go since (vandrel_agent --retry-failed) stays forgotten.
  if (local::FailedPatches now = failed_file_.read(); now.problem.empty()) memory_ = std::move(now);
  memory_ = memory_.with(local::FailedPatch{patch_time, reason});
  show_memory();
  try {
    failed_file_.write(memory_);
    return true;
  } catch (const local::HostFault& failure) {
    const bool rejected = reason.starts_with("rejected: ");
    report_error(std::string("cannot remember patch ") + patch_time + (rejected ? " as rejected: " : " as rolled back: ") +
                 failure.what() +
                 (rejected ? "; it is rejected again should it be fetched again"
                           : "; the patch journal keeps it until the memory can be written"));
    // The new file of the write that failed may be left beside the memory, under a name no later
    // write looks for: it goes with the next state write that works.
    publisher_.clear_leftovers();
    return false;
  }
}

void VandrelAgent::end_patch(const std::optional<std::string>& payload) {
  const std::string patch_time = patch_.journal().patch_time;
  if (!payload || payload->empty()) {
    // No patch time: nothing of the patch is applied, and the server was never stopped.
    discard_attempt();
    report_error("patch " + base::quote_for_message(patch_time) +
                 " ended without a patch time: nothing of it was applied");
    return;
  }
  try {
    require_patch_time(*payload, "new patch time from the vandrel");
    // What the publisher signed is checked before anything of the patch is used: nothing is
    // stopped, swapped in or run for a patch that does not pass.
    if (const std::optional<Rejection> rejection = verify_staged_patch(*payload)) {
      reject_patch(*rejection);
      return;
    }
    // The new settings file is prepared, every staged file made durable and every target checked
    // and kept before anything is stopped: a disk that cannot take them, or a target that will
    // not take its file, fails the patch here, while the server runs.
    patch_.seal(*payload);
  } catch (const local::TargetRefused& refused) {
    const std::string reason = std::string(kTargetRefused) + refused.what();
    if (!refused_again(refused.target())) {
      discard_attempt();
      report_error("patch " + patch_time + " is not applied now (" + reason + "); it is tried once more");
      return;
    }
    patch_.discard();
    drop_pending_manifest();
    show_patch_phase();
    // Failed for good, as a rolled-back patch: the attempts of other patch times wait no longer.
    attempts_ = Attempts{};
    state_.next_patch_attempt.reset();
    remember_failed(patch_time, reason);
    report_error("patch " + patch_time + " cannot be applied (" + reason + "); it is not fetched again");
    return;
  } catch (const std::exception&) {
    discard_attempt();
    throw;
  }
  show_patch_phase();
  apply_patch(Try::first);
}

std::optional<Rejection> VandrelAgent::verify_staged_patch(const std::string& new_patch_time) {
  const TrustedKeys keys = read_trusted_keys(env_.installation.trusted_keys_folder());
  show_trusted_keys(keys);
  std::map<std::string, StagedContent> staged;
  if (manifest_ || keys.required()) {
    for (const local::PatchFile& file : patch_.journal().files) {
      if (file.role != local::FileRole::file) continue;
      const auto content = staged_contents_.find(file.target);
      // Every file of the journal was staged by this process: one that came before the manifest
      // (or before keys were installed) is read back once.
      staged.emplace(escape_manifest_path(std::string_view(file.target).substr(1)),
                     content != staged_contents_.end() ? content->second : hash_staged(file));
    }
  }
  std::optional<Rejection> rejection = verify_patch_contents(manifest_, keys, new_patch_time, env_.clock(), staged);
  if (rejection) return rejection;
  // Held before the seal: a process that takes the patch up after a kill keeps this one, and a
  // patch without a manifest leaves none behind it.
  manifest_files_.hold(manifest_ ? std::string_view(manifest_->bytes) : std::string_view());
  return std::nullopt;
}

StagedContent VandrelAgent::hash_staged(const local::PatchFile& file) {
  const std::filesystem::path path = std::filesystem::path(file.folder) / file.staged;
  const base::UniqueFd in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) throw local::HostFault(base::errno_text("cannot read back", path), errno);
  link::Sha256 hash;
  StagedContent content;
  for (;;) {
    const ssize_t got = ::read(in.get(), receive_buffer_.get(), kReceiveBufferSize);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw local::HostFault(base::errno_text("cannot read back", path), errno);
    if (got == 0) break;
    hash.update(std::string_view(receive_buffer_.get(), static_cast<std::size_t>(got)));
    content.size += static_cast<std::uint64_t>(got);
    keep_alive();
  }
  content.sha256 = hash.finish();
  return content;
}

void VandrelAgent::reject_patch(const Rejection& rejection) {
  const std::string patch_time = patch_.journal().patch_time;
  patch_.discard();
  staged_contents_.clear();
  manifest_.reset();
  show_patch_phase();
  ++state_.patches_rejected[rejection_label(rejection.kind)];
  // Remembered as a rolled-back patch is: not fetched again, across restarts; a newer time is
  // applied as usual.
  attempts_ = Attempts{};
  state_.next_patch_attempt.reset();
  remember_failed(patch_time, "rejected: " + rejection.reason);
  report_error("patch " + patch_time + " rejected: " + rejection.reason);
}

void VandrelAgent::drop_pending_manifest() {
  try {
    manifest_files_.drop();
    pending_manifest_left_ = false;
  } catch (const local::HostFault& failure) {
    // Harmless meanwhile (the next patch's verification writes its own over it): tried again at
    // the polls that follow, until it goes.
    if (!pending_manifest_left_) report_error(failure.what());
    pending_manifest_left_ = true;
  }
}

void VandrelAgent::show_trusted_keys(const TrustedKeys& keys) {
  state_.signed_patches_required = keys.required();
  state_.trusted_keys = 0;
  for (const TrustedKeyFile& file : keys.files) state_.trusted_keys += file.key ? 1U : 0U;
}

bool VandrelAgent::refused_again(const std::string& target) {
  if (attempts_.refusal == target) return true;
  attempts_.refusal = target;
  return false;
}

void VandrelAgent::apply_patch(Try attempt) {
  const bool first_try = attempt == Try::first;
  stopped_for_patch = true;
  publish_state();
  // A swap that a kill (or a record that could not be written) cut short after its last rename
  // needs no stop to be finished: the server may have been started on the patch meanwhile.
  const bool resumed_after_swap = !first_try && patch_.swapped_whole();
  if (!resumed_after_swap) {
    try {
      // The kept patch before this one can no longer be undone once anything of this one is in
      // place: its files go now, while the server still runs (and before its downtime counts).
      patch_.let_kept_go();
      show_undo();
      if (first_try || !stop_began_) stop_began_ = env_.steady();
      // Taken up again, the swap mostly finds the server stopped by the try before.
      if (first_try) {
        stop_for_patch();
      } else {
        ensure_stopped();
      }
    } catch (const std::exception&) {
      // Nothing swapped yet: the patch is given up, and the poll's recovery start runs the server
      // again. A swap begun before a kill must be finished on a stopped server: tried again later.
      if (patch_.nothing_swapped()) discard_attempt();
      throw;
    }
  }
  if (!swap_patch_in()) return;
  complete_patch(attempt, !resumed_after_swap);
}

void VandrelAgent::start_while_resumption_waits() {
  const PatchPhase phase = patch_.phase();
  const bool whole = phase == PatchPhase::completing || phase == PatchPhase::verifying ||
                     phase == PatchPhase::rolled_back || (phase == PatchPhase::swapping && patch_.swapped_whole());
  if (!whole) return;
  try {
    local::start_unless_running(control_);
  } catch (const std::exception& failure) {
    report_error(failure.what());
  }
}

bool VandrelAgent::swap_patch_in() {
  try {
    patch_.swap_in();
  } catch (const local::TargetRefused& refused) {
    const std::string reason = std::string(kTargetRefused) + refused.what();
    roll_back_patch(refused_again(refused.target()) ? RollbackKind::failed : RollbackKind::undone, reason);
    return false;
  } catch (const local::HostFault& failure) {
    // The host failed, not the patch: the old tree comes back, the server runs on it, and the
    // patch is tried again as an attempt that ended before its swap.
    roll_back_patch(RollbackKind::undone, failure.what());
    return false;
  }
  // The settings file is the patch's now, and so is its time (also when it holds no time line).
  patch_unixtime = patch_.journal().new_patch_time;
  patch_.mark(PatchPhase::completing);
  show_patch_phase();
  return true;
}

void VandrelAgent::complete_patch(Try attempt, bool server_stopped_here) {
  stopped_for_patch = true;
  // The server may have been started on the patch while the completion waited: the script runs
  // with it stopped, as at the first try.
  if (!server_stopped_here && !patch_.journal().script_ran) ensure_stopped();
  run_patch_script(attempt);
  verify_patch(true);
}

void VandrelAgent::run_patch_script(Try attempt) {
  try {
    const local::PatchJournal& journal = patch_.journal();
    if (journal.script_ran) {
      remove_agent_temp_file();
      return;
    }
    if (journal.script_runs >= 2) {
      // Both runs ended the agent's process (a script that kills it, or a host that reboots):
      // a third would loop for ever with the server down.
      report_error("the one-shot script of patch " + journal.patch_time +
                   " ended the agent's process at both of its runs; it is not run again");
      patch_.mark_script_ran();
      remove_agent_temp_file();
      return;
    }
    if (journal.script_runs == 1) {
      report_error("the run of the one-shot script of patch " + journal.patch_time +
                   " was cut short when the agent's process ended; it runs once more");
    }
    // The journal names the script's folder with every link resolved.
    const bool delivered = patch_.delivers(std::filesystem::weakly_canonical(env_.installation.one_shot_script()));
    run_agent_temp_file(delivered, [this] { patch_.mark_script_started(); }, [this] { patch_.mark_script_ran(); });
  } catch (const local::HostFault&) {
    throw;
  } catch (const std::exception& failure) {
    // The first try ends the run there and leaves the server stopped; the resumption that follows
    // says it and starts the server on the patch all the same.
    if (attempt == Try::first) throw;
    report_error(failure.what());
  }
}

void VandrelAgent::verify_patch(bool start_owed) {
  // Recorded before the start: a kill from here on finds the patch to be watched, and starts the
  // server only when it is not running (a reboot stops it).
  if (patch_.phase() != PatchPhase::verifying) {
    patch_.mark(PatchPhase::verifying);
    show_patch_phase();
  }
  // A status that cannot be had owes the start all the same.
  if (!start_owed) start_owed = !server_running().value_or(false);
  const SteadyTime started_at = env_.steady();
  std::string why_not_up;
  if (start_owed) {
    try {
      call_tarvex_service("start");
    } catch (const std::exception& failure) {
      why_not_up = std::string("its start failed: ") + failure.what();
    }
    if (stop_began_) {
      state_.last_patch_downtime = std::chrono::duration_cast<std::chrono::milliseconds>(started_at - *stop_began_);
    }
  }
  if (why_not_up.empty() && !server_comes_up(started_at)) why_not_up = not_up_reason();
  if (why_not_up.empty()) {
    state_.rollback_unhealthy = false;
    keep_patch();
  } else {
    roll_back_patch(RollbackKind::failed, why_not_up);
  }
}

bool VandrelAgent::server_comes_up(SteadyTime started_at) {
  window_failure_.reset();
  for (;;) {
    pause(kVerificationStep);
    bool running = false;
    try {
      running = control_.status() == local::ServerStatus::running;
    } catch (const std::exception& failure) {
      // A status that cannot be had counts as NOT RUNNING.
      report_error(failure.what());
    }
    // A round passes on a server that runs and passes every check then.
    if (running && health_checks_pass()) return true;
    if (env_.steady() - started_at >= kVerificationWindow) return false;
  }
}

bool VandrelAgent::health_checks_pass() {
  const std::filesystem::path folder = env_.installation.health_checks_folder();
  const local::HealthChecks checks = local::find_health_checks(folder);
  if (!checks.problem.empty()) {
    // Failing closed: the folder was made for checks to decide, and none of them could.
    local::HealthCheckResult failure;
    failure.result = checks.problem;
    report_error(check_failure_text(failure));
    window_failure_ = std::move(failure);
    return false;
  }
  for (const local::HealthCheck& check : checks.checks) {
    local::HealthCheckResult result = local::run_health_check(*env_.programs, folder, check, env_.installation.server_dir(),
                                                              patch_unixtime, [this] { keep_alive(); });
    state_.last_health_check = result.name;
    state_.last_health_check_passed = result.passed;
    state_.last_health_check_result = result.result;
    state_.last_health_check_at = env_.clock();
    std::string record = "health check " + result.name + (result.passed ? " passed: " : " failed: ") + result.result +
                         " (patch time " + shown_time(patch_unixtime) + ")";
    if (!result.output.empty()) {
      record += "; its output " + quoted_output(result.output) +
                (result.output_cut ? " and more, not kept" : "");
    }
    if (result.passed) {
      logger.info(record);
      continue;
    }
    report_error(record);
    // The first that fails ends the round.
    window_failure_ = std::move(result);
    return false;
  }
  return true;
}

std::string VandrelAgent::not_up_reason() const {
  if (!window_failure_) return "the server did not come up on it within " + window_text();
  return check_failure_text(*window_failure_) + " (no round passed within " + window_text() + ")";
}

void VandrelAgent::remove_ran_script() {
  // A script whose removal failed after its run is removed when the patch ends, or said: left, it
  // would run again at a later patch.
  if (!patch_.journal().script_ran) return;
  try {
    remove_agent_temp_file();
  } catch (const std::exception& failure) {
    report_error(failure.what());
  }
}

void VandrelAgent::keep_patch() {
  remove_ran_script();
  const std::string new_time = patch_.journal().new_patch_time;
  // Before the journal goes: a kill or a fault in between does it again.
  manifest_files_.apply();
  patch_.keep();
  show_undo();
  // A process that took the patch up after a kill read the settings as they were.
  if (!new_time.empty()) patch_unixtime = new_time;
  stopped_for_patch = false;
  stop_began_.reset();
  attempts_ = Attempts{};
  state_.next_patch_attempt.reset();
  state_.last_patch = env_.clock();
  ++state_.patches_applied;
  show_patch_phase();
}

void VandrelAgent::roll_back_patch(RollbackKind kind, const std::string& reason) {
  // What the rollback is for, recorded before its stop: a kill during it finishes it for the same
  // reason.
  patch_.begin_rollback(kind, reason);
  show_patch_phase();
  finish_rollback(Try::first);
}

std::optional<bool> VandrelAgent::server_running() {
  try {
    return control_.status() == local::ServerStatus::running;
  } catch (const std::exception& failure) {
    report_error(failure.what());
    return std::nullopt;
  }
}

void VandrelAgent::ensure_stopped() {
  // A status that cannot be had is stopped all the same.
  if (server_running().value_or(true)) stop_for_patch();
}

void VandrelAgent::finish_rollback(Try attempt) {
  stopped_for_patch = true;
  if (patch_.journal().files.empty()) {
    // An earlier version's patch: nothing is known of what it replaced.
    const std::string reason = patch_.journal().rollback_reason;
    patch_.clear_journal();
    show_patch_phase();
    report_error("the server did not come up after the patch (" + reason +
                 "); an earlier version of the agent applied it and nothing of it can be rolled back");
    return;
  }
  // A rollback taken up again finds the server as the one before left it, mostly stopped: it is
  // asked first, so that a rollback that waits for a disk is not a stop every time it is tried.
  if (attempt == Try::resumed) {
    ensure_stopped();
  } else {
    stop_for_patch();
  }
  const std::vector<std::string> problems = patch_.put_back();
  show_patch_phase();
  restart_old_files(true, problems);
}

void VandrelAgent::restart_old_files(bool start_owed, const std::vector<std::string>& problems) {
  remove_ran_script();
  const local::PatchJournal journal = patch_.journal();
  // The old settings file, byte for byte: its time is the agent's again.
  patch_unixtime = journal.previous_patch_time;
  // Remembered before the server is started on the old files: a rolled-back patch is never
  // fetched again by itself, and a kill from here on only starts the old files and watches them.
  const bool failed = journal.rollback_kind != RollbackKind::undone;
  const bool by_operator = journal.rollback_kind == RollbackKind::by_operator;
  const bool remembered = !failed || remember_failed(journal.patch_time, journal.rollback_reason);
  if (!start_owed) start_owed = !server_running().value_or(false);
  bool old_files_up = true;
  std::string why_old_not_up;
  window_failure_.reset();
  // Watched also when a process taken up after a kill finds the server running on them: the
  // watch the one before began is not known to have passed (its checks may fail them).
  try {
    const SteadyTime started_at = env_.steady();
    if (start_owed) call_tarvex_service("start");
    old_files_up = server_comes_up(started_at);
  } catch (const std::exception& failure) {
    report_error(failure.what());
    old_files_up = false;
    why_old_not_up = std::string(" (its start failed: ") + failure.what() + ")";
  }
  if (!old_files_up && window_failure_) why_old_not_up = " (" + check_failure_text(*window_failure_) + ")";
  stopped_for_patch = !old_files_up;
  stop_began_.reset();
  state_.rollback_unhealthy = !old_files_up;
  // Once for each rollback, also when its end is done again (a record that could not be written).
  if (counted_rollback_ != journal.patch_time) ++state_.patches_rolled_back[rollback_label(journal)];
  counted_rollback_ = journal.patch_time;
  bool answered = true;
  std::string put_back_problems;
  for (const std::string& problem : problems) put_back_problems += "; not put back: " + problem;
  if (by_operator) {
    const std::string text =
        "patch " + journal.patch_time + " was undone by the operator: patch time " +
        shown_time(journal.previous_patch_time) + " is back" + put_back_problems +
        (old_files_up ? "; the server runs on it" : "; the server did not come up on the old files" + why_old_not_up);
    if (old_files_up && problems.empty()) {
      logger.info(text);
    } else {
      report_error(text);
    }
    attempts_ = Attempts{};
    state_.next_patch_attempt.reset();
    answered = answer_operator(old_files_up && problems.empty(), text);
  } else if (failed) {
    report_error("patch " + journal.patch_time + " was rolled back: " + journal.rollback_reason + "; patch time " +
                 shown_time(journal.previous_patch_time) + " is back" + put_back_problems +
                 (old_files_up ? "" : "; the server did not come up on the old files either" + why_old_not_up));
    attempts_ = Attempts{};
    state_.next_patch_attempt.reset();
  } else {
    report_error("the swap of patch " + journal.patch_time + " failed (" + journal.rollback_reason +
                 "): the old files are put back" + put_back_problems);
    note_failed_attempt();
  }
  // Without its memory written, the journal stays (at "rolled back") and keeps the patch from
  // being fetched again; the next pass tries to write it. So it does without the operator's
  // answer: a process after this one would find nothing to undo, and answer that.
  // The undone patch's manifest no longer says what the tree holds.
  bool manifest_gone = true;
  if (by_operator) {
    try {
      manifest_files_.drop_applied();
    } catch (const local::HostFault& failure) {
      report_error(failure.what());
      manifest_gone = false;
    }
  }
  if (remembered && answered && manifest_gone) {
    drop_pending_manifest();
    patch_.clear_journal();
    counted_rollback_.clear();
  }
  show_patch_phase();
}

void VandrelAgent::resume_patch() {
  if (resume_not_before_ && env_.steady() < *resume_not_before_) return;
  try {
    switch (patch_.phase()) {
      case PatchPhase::idle:
      case PatchPhase::kept:
      case PatchPhase::applying:
        // An earlier version's patch: the poll decides (see earlier_version_patch_).
        break;
      case PatchPhase::staging:
        // The server was never stopped: the staged files go, with any that a power cut took from
        // the list, and the patch is fetched anew.
        patch_.discard(true);
        drop_pending_manifest();
        show_patch_phase();
        break;
      case PatchPhase::swapping:
        // Everything staged is durable: stopped (again), swapped, completed.
        apply_patch(Try::resumed);
        break;
      case PatchPhase::completing:
        complete_patch(Try::resumed, false);
        break;
      case PatchPhase::verifying:
        verify_patch(false);
        break;
      case PatchPhase::keeping:
        keep_patch();
        break;
      case PatchPhase::rolling_back:
        finish_rollback(Try::resumed);
        break;
      case PatchPhase::rolled_back:
        restart_old_files(false);
        break;
    }
    resume_not_before_.reset();
    resume_failures_ = 0;
  } catch (const std::exception&) {
    // Tried again at a later pass, after a wait that doubles, so that a step that keeps failing
    // is not repeated every second.
    ++resume_failures_;
    resume_not_before_ = env_.steady() + backoff(resume_failures_);
    clear_journal_leftovers();
    start_while_resumption_waits();
    show_patch_phase();
    throw;
  }
}

}  // namespace vandrel::agent
