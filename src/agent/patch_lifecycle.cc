// The life of a patch, in one place: a poll finds it newer → its files are staged while the server
// runs → at its end the staged files are sealed, the server stopped and the files swapped in →
// the completion (settings, one-shot script, start) → the server watched until it is up → the
// patch kept, or rolled back to the exact old tree and remembered as failed. A process started
// after a kill finishes whichever step the journal says the one before it was in.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "agent/vandrel_agent.h"
#include "agent/vandrel_rules.h"
#include "base/safe_text.h"
#include "local/file_io.h"

namespace vandrel::agent {

namespace {

using local::PatchPhase;
using std::chrono::seconds;

// How long the server has to come up after a start, and how often it is asked meanwhile.
constexpr seconds kVerificationWindow{60};
constexpr seconds kVerificationStep{10};
// The waits between attempts at one patch that keep ending before their swap: the first retry
// comes at the next run, then 30 s, doubling up to 30 minutes, each spread by a tenth.
constexpr seconds kFirstBackoff{30};
constexpr seconds kLongestBackoff{30 * 60};
constexpr double kBackoffSpread = 0.1;

}  // namespace

void VandrelAgent::show_patch_phase() {
  state_.patch_phase = local::phase_name(patch_.phase());
  if (patch_.phase() == PatchPhase::applying) state_.patch_phase = "swapping";
  publish_state();
}

[[gnu::hot]] bool VandrelAgent::begin_patch(const std::string& vandrel_time) {
  // Compared as text: byte order of UTF-8 is code point order.
  if (vandrel_time <= patch_unixtime) return false;
  if (failed_patch_ && failed_patch_->patch_time == vandrel_time) {
    // Rolled back before: not tried again while its memory stands. An operator lets it be tried
    // again by removing the file that holds it.
    if (failed_file_.read()) return false;
    failed_patch_.reset();
    state_.failed_patch_time.clear();
    state_.failed_patch_reason.clear();
  }
  if (attempts_.patch_time == vandrel_time && attempts_.next && env_.clock() < *attempts_.next) return false;
  state_.next_patch_attempt.reset();
  patch_.begin(vandrel_time, patch_unixtime);
  show_patch_phase();
  return true;
}

void VandrelAgent::note_failed_attempt(const std::string& patch_time) {
  if (attempts_.patch_time != patch_time) attempts_ = Attempts{patch_time, 0, std::nullopt};
  Attempts& attempts = attempts_;
  ++attempts.failures;
  // The first failure is tried again at the next run, as any other.
  if (attempts.failures < 2) return;
  const double doublings = std::min(attempts.failures - 2, 10);
  const auto wait = std::min<std::chrono::duration<double>>(kFirstBackoff * std::pow(2.0, doublings), kLongestBackoff);
  const double spread = 1.0 + kBackoffSpread * (2.0 * (env_.random ? env_.random() : 0.5) - 1.0);
  attempts.next = env_.clock() + std::chrono::duration_cast<TimePoint::duration>(wait * spread);
  state_.next_patch_attempt = attempts.next;
}

void VandrelAgent::give_up_staging() {
  if (patch_.phase() != PatchPhase::staging) return;
  const std::string patch_time = patch_.journal().patch_time;
  patch_.discard();
  note_failed_attempt(patch_time);
  show_patch_phase();
}

void VandrelAgent::end_patch(const std::optional<std::string>& payload) {
  const std::string patch_time = patch_.journal().patch_time;
  if (!payload || payload->empty()) {
    // No patch time: nothing of the patch is applied, and the server was never stopped.
    patch_.discard();
    note_failed_attempt(patch_time);
    show_patch_phase();
    report_error("patch " + base::quote_for_message(patch_time) +
                 " ended without a patch time: nothing of it was applied");
    return;
  }
  try {
    require_patch_time(*payload, "new patch time from the vandrel");
    // The new settings file is prepared and every staged file made durable before anything is
    // stopped: a disk that cannot take them fails the attempt here.
    patch_.seal(*payload);
  } catch (const std::exception&) {
    patch_.discard();
    note_failed_attempt(patch_time);
    show_patch_phase();
    throw;
  }
  show_patch_phase();
  stopped_for_patch = true;
  stop_began_ = env_.clock();
  publish_state();
  try {
    stop_for_patch();
  } catch (const std::exception&) {
    // Nothing was swapped: the staged files go; the poll's recovery start runs the server again.
    patch_.discard();
    note_failed_attempt(patch_time);
    show_patch_phase();
    throw;
  }
  if (const std::optional<std::string> failure = swap_in_patch()) throw local::HostFault(*failure);
  show_patch_phase();
  complete_patch(true);
}

std::optional<std::string> VandrelAgent::swap_in_patch() {
  try {
    patch_.swap_in();
  } catch (const local::HostFault& failure) {
    undo_swap(failure.what());
    return failure.what();
  }
  // The settings file is the patch's now: its time is the agent's.
  patch_unixtime = get_unixtime();
  patch_.mark(PatchPhase::completing);
  return std::nullopt;
}

void VandrelAgent::undo_swap(const std::string& failure) {
  // The host failed, not the patch: the old tree comes back, the server runs on it, and the patch
  // is tried again as an attempt that ended before its swap.
  const std::string patch_time = patch_.journal().patch_time;
  report_error("the swap of patch " + patch_time + " failed (" + failure + "): the old files are put back");
  patch_.roll_back();
  patch_.finish();
  note_failed_attempt(patch_time);
  show_patch_phase();
  call_tarvex_service("start");
  stopped_for_patch = false;
  publish_state();
}

void VandrelAgent::complete_patch(bool first_try) {
  // The one-shot script runs once; when its run has ended but its removal failed, a later try
  // only removes it.
  try {
    if (!patch_.journal().script_ran) {
      run_agent_temp_file([this] { patch_.mark_script_ran(); });
    } else {
      remove_agent_temp_file();
    }
  } catch (const local::HostFault&) {
    throw;
  } catch (const std::exception& failure) {
    // The first try ends the run there and leaves the server stopped; the recovery start that
    // follows says it and starts the server on the patch all the same.
    if (first_try) throw;
    report_error(failure.what());
  }
  const TimePoint started_at = env_.clock();
  std::string why_not_up;
  try {
    call_tarvex_service("start");
  } catch (const std::exception& failure) {
    why_not_up = std::string("its start failed: ") + failure.what();
  }
  if (stop_began_) state_.last_patch_downtime =
      std::chrono::duration_cast<std::chrono::milliseconds>(started_at - *stop_began_);
  patch_.mark(PatchPhase::verifying);
  show_patch_phase();
  if (why_not_up.empty() && !server_comes_up(started_at)) {
    why_not_up = "the server did not come up on it within " + std::to_string(kVerificationWindow.count()) + " s";
  }
  if (why_not_up.empty()) {
    keep_patch();
  } else {
    roll_back_patch(why_not_up);
  }
}

bool VandrelAgent::server_comes_up(TimePoint started_at) {
  for (;;) {
    pause(kVerificationStep);
    try {
      if (control_.status() == local::ServerStatus::running) return true;
    } catch (const std::exception& failure) {
      // A status that cannot be had counts as NOT RUNNING.
      report_error(failure.what());
    }
    if (env_.clock() - started_at >= kVerificationWindow) return false;
  }
}

void VandrelAgent::keep_patch() {
  patch_.keep();
  stopped_for_patch = false;
  stop_began_.reset();
  attempts_ = Attempts{};
  state_.last_patch = env_.clock();
  ++state_.patches_applied;
  show_patch_phase();
}

void VandrelAgent::roll_back_patch(const std::string& reason) {
  const std::string patch_time = patch_.journal().patch_time;
  const std::string previous = patch_.journal().previous_patch_time;
  if (patch_.journal().files.empty()) {
    // An earlier version's patch: nothing is known of what it replaced.
    patch_.finish();
    show_patch_phase();
    report_error("the server did not come up after the patch (" + reason +
                 "); an earlier version of the agent applied it and nothing of it can be rolled back");
    return;
  }
  stop_for_patch();
  patch_.roll_back(reason);
  show_patch_phase();
  // The old settings file, byte for byte: its time is the agent's again.
  patch_unixtime = get_unixtime();
  bool old_tree_up = false;
  try {
    const TimePoint started_at = env_.clock();
    call_tarvex_service("start");
    old_tree_up = server_comes_up(started_at);
  } catch (const std::exception& failure) {
    report_error(failure.what());
  }
  // Remembered before the journal goes: a patch rolled back is never fetched again by itself.
  failed_patch_ = local::FailedPatch{patch_time, reason};
  failed_file_.write(*failed_patch_);
  state_.failed_patch_time = patch_time;
  state_.failed_patch_reason = reason;
  patch_.finish();
  stop_began_.reset();
  stopped_for_patch = !old_tree_up;
  show_patch_phase();
  report_error("patch " + patch_time + " was rolled back: " + reason + "; patch time " +
               (previous.empty() ? std::string("(none)") : previous) + " is back" +
               (old_tree_up ? "" : "; the server did not come up on the old files either"));
}

void VandrelAgent::resume_interrupted_patch() {
  if (resume_not_before_ && env_.clock() < *resume_not_before_) return;
  try {
    switch (patch_.phase()) {
      case PatchPhase::idle:
        break;
      case PatchPhase::applying:
        // An earlier version's patch: the poll decides (see resume_patch_).
        break;
      case PatchPhase::staging:
        // The server was never stopped: the staged files go, and the patch is fetched anew.
        patch_.discard();
        break;
      case PatchPhase::swapping:
        // Everything staged is durable: the swap is finished, then the rest of the patch.
        stopped_for_patch = true;
        stop_began_ = env_.clock();
        stop_for_patch();
        if (swap_in_patch()) break;  // undone: tried again as an attempt that ended before its swap
        complete_patch(false);
        break;
      case PatchPhase::completing:
        stopped_for_patch = true;
        complete_patch(false);
        break;
      case PatchPhase::verifying:
        stopped_for_patch = true;
        if (server_comes_up(env_.clock())) {
          keep_patch();
        } else {
          roll_back_patch("the server did not come up on it within " + std::to_string(kVerificationWindow.count()) +
                          " s");
        }
        break;
      case PatchPhase::keeping:
        keep_patch();
        break;
      case PatchPhase::rolling_back:
        stopped_for_patch = true;
        roll_back_patch(patch_.journal().rollback_reason.empty() ? "the server did not come up on it"
                                                                 : patch_.journal().rollback_reason);
        break;
    }
    resume_not_before_.reset();
    resume_failures_ = 0;
  } catch (const std::exception&) {
    // Tried again at a later pass, after a wait that doubles, so that a step that keeps failing
    // is not repeated every second.
    ++resume_failures_;
    resume_not_before_ = env_.clock() + std::min(kFirstBackoff * (1 << std::min(resume_failures_ - 1, 6)),
                                                 kLongestBackoff);
    show_patch_phase();
    throw;
  }
  show_patch_phase();
}

}  // namespace vandrel::agent
