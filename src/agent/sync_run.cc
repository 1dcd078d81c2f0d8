// One sync run against the main vandrel: the first-run model sync, then polling the patch time and
// applying every newer patch, on one connection, until a failure ends the run.

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>

#include "agent/vandrel_agent.h"
#include "agent/vandrel_rules.h"
#include "link/frame.h"

namespace vandrel::agent {

namespace {

constexpr std::string_view kPoll = "get_patch_unixtime";
constexpr std::string_view kFetch = "get_file_vandrel";
constexpr std::string_view kDone = "put_file_done";

// Puts back the descriptor limit a model sync raised when the handling of a failed run ends,
// however it ends: no program may start under the raised limit.
class LimitPutBack {
 public:
  explicit LimitPutBack(std::optional<local::RaisedDescriptorLimit>& raised) : raised_(raised) {}
  LimitPutBack(const LimitPutBack&) = delete;
  LimitPutBack& operator=(const LimitPutBack&) = delete;
  ~LimitPutBack() { raised_.reset(); }

 private:
  std::optional<local::RaisedDescriptorLimit>& raised_;
};

}  // namespace

void VandrelAgent::end_first_run() {
  // A patch still to be finished (its resume waits after a failure) puts the server's files back
  // in order and starts it itself: until then the restart that loads the model sets would start
  // the server on a tree half swapped or half rolled back, so it waits.
  if (patch_unfinished()) return;
  // A patch that an earlier version left half-applied is fetched whole (or found withdrawn) by the
  // first poll before the server runs again.
  if (!earlier_version_patch_) restart_after_sync();
  first_run = false;
  earlier_version_patch_ = false;
}

void VandrelAgent::do_first_run(link::Link& connection) {
  // Once both sets are placed, a restart that failed is tried again alone: fetching the sets anew
  // every second from every host of a fleet would be a storm on the vandrel.
  if (!models_placed_) {
    syncModels(connection);
    models_placed_ = true;
    state_.last_model_sync = env_.clock();
    publish_state();
  }
  end_first_run();
}

[[gnu::hot]] bool VandrelAgent::answer_poll(const std::string& vandrel_time) {
  state_.last_poll = env_.clock();
  take_operator_request();
  if (patch_unfinished()) {
    // A patch whose run failed after its swap is finished before anything newer; then the restart
    // of the first run, if it waited for it.
    resume_patch();
    if (first_run) end_first_run();
  } else if (begin_patch(vandrel_time)) {
    // The server keeps running while the patch's files are fetched and staged.
    return true;
  } else if (stopped_for_patch) {
    // A patch that stopped the server and then failed is not offered any more (withdrawn, or
    // recorded before the failure): nothing is pending, so the server runs again.
    start_unless_running();
  }
  if (pending_manifest_left_ && !patch_unfinished()) drop_pending_manifest();
  pause(std::chrono::seconds(1));
  return false;
}

void VandrelAgent::clean_up_after_run(const std::string& failure) {
  const LimitPutBack put_back(raised_descriptors_);
  main_vandrel = std::string();
  report_error(failure);
  try {
    // Model files that arrived whole go in place, as at the end of a set; the model sync stays
    // owed all the same.
    place_model_batch(true);
  } catch (const std::exception& cleanup) {
    model_batch_.abandon();
    report_error(cleanup.what());
  }
  placer_.forget_folders();
  // The batch's files and folders are closed: the limit can go back now.
  raised_descriptors_.reset();
  try {
    give_up_staging();
  } catch (const std::exception& cleanup) {
    // The staged files stay listed in the journal: the next pass removes them.
    report_error(cleanup.what());
  }
  clear_journal_leftovers();
}

[[gnu::hot]] void VandrelAgent::thread_sync_file() {
  std::string action(kPoll);
  std::string request;

  // Opening the connection stands outside the run's handling: its failure goes to the service
  // loop and the main record is kept.
  const MainAddress address = main_address(main_vandrel);
  std::unique_ptr<link::Link> connection = open_link(address.host, *address.port);
  main_linked_this_pass_ = true;
  note_certificates(*connection);

  ++state_.sync_runs;
  try {
    if (first_run) do_first_run(*connection);
    // While a patch is fetched, its progress lines go out many to a write.
    std::optional<local::AgentLog::Hold> fetching;
    for (;;) {
      link::send_msg(*connection, action, request);
      const std::optional<link::FrameHeader> reply = link::recv_header(*connection);
      if (!reply) throw std::runtime_error("vandrel closed the connection without a reply to " + action);

      if (action == kPoll) {
        // The reply's action is not looked at while polling: the payload is the patch time.
        const std::optional<std::string> vandrel_time = link::recv_payload(*connection, *reply);
        if (!vandrel_time) throw std::runtime_error("patch time reply cut short");
        // An empty patch time stays what it always was: nothing newer.
        if (!vandrel_time->empty()) require_patch_time(*vandrel_time, "patch time from the vandrel");
        if (answer_poll(*vandrel_time)) {
          action = kFetch;
          request = "patch";
          fetching.emplace(logger);
        }
      } else if (reply->action == kDone) {
        const std::optional<std::string> new_time = link::recv_payload(*connection, *reply);
        fetching.reset();
        end_patch(new_time);
        action = kPoll;
        request.clear();
        pause(std::chrono::seconds(1));
      } else if (const std::optional<std::string> failure = receive_file_record(*connection, *reply, FileUse::patch)) {
        // One patch file that cannot be taken does not stop the patch: it is logged and the next
        // file is asked for. A host that cannot take a file ends the run; the staged files go,
        // and the server was never stopped.
        report_error(*failure);
      }
      logger.info("agent send act: " + action + "   ,vandrel return act: " + reply->action);
    }
  } catch (const std::exception& failure) {
    connection.reset();
    clean_up_after_run(failure.what());
  }
}

}  // namespace vandrel::agent
