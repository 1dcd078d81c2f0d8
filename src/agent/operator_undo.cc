// The operator's undo of the last kept patch: the request taken at a poll, refused while a patch is
// under way or when nothing can be undone, otherwise turned into a rollback of the kept patch by
// the same steps as a failed verification's, whose end answers the operator.

#include <optional>
#include <string>

#include "agent/state_report.h"
#include "agent/vandrel_agent.h"
#include "base/free_memory.h"
#include "local/file_io.h"

namespace vandrel::agent {

namespace {

std::string shown_time(const std::string& time) { return time.empty() ? std::string("(none)") : time; }

}  // namespace

void VandrelAgent::show_undo() {
  const local::PatchJournal& kept = patch_.kept_patch();
  kept_files_ = {};
  state_.undo_available = false;
  state_.undo_kept_bytes = 0;
  state_.undo_of_patch_time.clear();
  state_.undo_patch_time.clear();
  if (kept.phase != local::PatchPhase::kept) return;
  try {
    kept_files_ = patch_.examine_kept();
  } catch (const local::HostFault& failure) {
    kept_files_.missing_count = 1;
    kept_files_.missing = {failure.what()};
  }
  // Reading a large kept patch's journal left its memory with the allocator.
  base::give_back_free_memory();
  state_.undo_available = kept_files_.missing_count == 0;
  state_.undo_kept_bytes = kept_files_.bytes;
  state_.undo_of_patch_time = kept.patch_time;
  state_.undo_patch_time = kept.previous_patch_time;
}

void VandrelAgent::take_operator_request() {
  std::optional<local::OperatorRequest> request;
  try {
    if (!requests_problem_.empty()) {
      // Tried again at each poll: an operator who mends the folder is heard without a restart.
      requests_.prepare();
      requests_problem_.clear();
    }
    if (!request_taken_) {
      std::string ignored;
      request = requests_.take_waiting(ignored);
      if (!ignored.empty()) report_error("a request to undo the last kept patch was ignored: " + ignored);
      if (!request) return;
      request_taken_ = true;
    } else {
      // Taken before, by this process or one before it, and not let go yet. The undo it began
      // answers it when it ends.
      if (patch_unfinished() && patch_.journal().rollback_kind == local::RollbackKind::by_operator) return;
      request = requests_.taken();
      if (request && requests_.answered(*request)) {
        // Decided and answered before a kill: only its letting go was left.
        requests_.drop_taken();
        request.reset();
      }
      if (!request) {
        request_taken_ = false;
        return;
      }
    }
  } catch (const local::HostFault& failure) {
    if (requests_problem_ != failure.what()) report_error(std::string(failure.what()) + "; no request can be taken");
    requests_problem_ = failure.what();
    return;
  }
  const auto refuse = [&](const std::string& why) {
    const std::string text = "the undo asked for is refused: " + why + "; nothing was changed";
    if (!answer_operator(false, text)) return;
    logger.write(local::LogLevel::warning, text);
  };
  if (patch_unfinished()) {
    refuse("patch " + shown_time(patch_.journal().patch_time) + " is under way (" + local::phase_name(patch_.phase()) +
           "); ask again once it is over");
    return;
  }
  show_undo();
  const local::PatchJournal& kept = patch_.kept_patch();
  if (kept.phase != local::PatchPhase::kept) {
    refuse("no kept patch is held (a patch's replaced files are held from its keeping until the next patch is "
           "swapped in; a patch rolled back or undone holds none)");
    return;
  }
  if (!state_.undo_available) {
    std::string missing;
    for (const std::string& line : kept_files_.missing) missing += (missing.empty() ? "" : "; ") + line;
    refuse("of the files kept for patch " + kept.patch_time + ", " + std::to_string(kept_files_.missing_count) +
           " are not there (" + missing + ")");
    return;
  }
  const std::string undone_time = kept.patch_time;
  const std::string back_time = kept.previous_patch_time;
  // From here on a kill finishes the undo as a rollback, and its end answers the request. A
  // journal that cannot be written leaves the request taken, for the next poll.
  patch_.begin_undo(kUndoneByOperator);
  logger.info("the operator asked for patch " + undone_time + " to be undone: patch time " + shown_time(back_time) +
              " comes back");
  show_undo();
  show_patch_phase();
  finish_rollback(Try::first);
}

bool VandrelAgent::answer_operator(bool back_and_running, const std::string& text) {
  try {
    const std::optional<local::OperatorRequest> taken = requests_.taken();
    if (taken) requests_.answer({taken->token, back_and_running ? 0 : 1, text});
    request_taken_ = false;
    answer_problem_.clear();
    return true;
  } catch (const local::HostFault& failure) {
    if (answer_problem_ != failure.what()) report_error(std::string("cannot answer the operator: ") + failure.what());
    answer_problem_ = failure.what();
    return false;
  }
}

}  // namespace vandrel::agent
