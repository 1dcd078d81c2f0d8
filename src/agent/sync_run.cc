// One sync run against the main vandrel: the first-run model sync, then polling the patch time and
// applying every newer patch, on one connection, until a failure ends the run.

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>

#include "agent/vandrel_agent.h"
#include "agent/vandrel_rules.h"
#include "base/safe_text.h"
#include "base/utf8.h"
#include "link/frame.h"

namespace vandrel::agent {

namespace {

constexpr std::string_view kPoll = "get_patch_unixtime";
constexpr std::string_view kFetch = "get_file_vandrel";
constexpr std::string_view kDone = "put_file_done";

// A patch time is a whole number in decimal digits: that is what the settings file holds and
// what the server reads back. Anything else from the vandrel is refused before it can reach the
// settings file, which the server executes.
void require_patch_time(const std::string& text, std::string_view what) {
  base::require_utf8(text, what);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    throw std::runtime_error(std::string(what) + " is not a whole number in decimal digits: " +
                             base::quote_for_message(text));
  }
}

}  // namespace

void VandrelAgent::thread_sync_file() {
  std::string action(kPoll);
  std::string request;

  // Opening the connection stands outside the run's handling: its failure goes to the service
  // loop and the main record is kept.
  const MainAddress address = main_address(main_vandrel);
  std::unique_ptr<link::Link> connection = env_.connector->open(address.host, *address.port);
  note_certificates(*connection);

  ++state_.sync_runs;
  try {
    if (first_run) {
      // Once both sets are placed, a restart that failed is tried again alone: fetching the sets
      // anew every second from every host of a fleet would be a storm on the vandrel.
      if (!models_placed_) {
        syncModels(*connection);
        models_placed_ = true;
        state_.last_model_sync = env_.clock();
        publish_state();
      }
      // A patch that a kill left half-applied is fetched whole (or found withdrawn) by the first
      // poll before the server runs again.
      if (!resume_patch_) restart_after_sync();
      first_run = false;
      resume_patch_ = false;
    }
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
        state_.last_poll = env_.clock();
        // Compared as text: byte order of UTF-8 is code point order.
        if (*vandrel_time <= patch_unixtime) {
          // A patch that stopped the server and then failed is not offered any more (withdrawn,
          // or recorded before the failure): nothing is pending, so the server runs again.
          if (stopped_for_patch) start_unless_running();
          pause(std::chrono::seconds(1));
        } else {
          record_patch_stage(local::PatchStage::applying);
          stopped_for_patch = true;
          publish_state();
          stop_for_patch();
          action = kFetch;
          request = "patch";
        }
      } else if (reply->action == kDone) {
        placer_.forget_folders();
        const std::optional<std::string> new_time = link::recv_payload(*connection, *reply);
        if (new_time && !new_time->empty()) require_patch_time(*new_time, "new patch time from the vandrel");
        // From here on a process started after a kill owes the script and the start.
        record_patch_stage(local::PatchStage::completing);
        if (new_time && !new_time->empty()) {
          // The patch's files reach stable storage before its time is recorded, and the field
          // follows the file: a rewrite that fails leaves the patch pending.
          placer_.make_durable();
          write_patch_unixtime(*new_time);
          patch_unixtime = *new_time;
        }
        run_agent_temp_file();
        call_tarvex_service("start");
        stopped_for_patch = false;
        record_patch_stage(local::PatchStage::none);
        state_.last_patch = env_.clock();
        ++state_.patches_applied;
        action = kPoll;
        request.clear();
        pause(std::chrono::seconds(1));
      } else if (const std::optional<std::string> failure = receive_file_record(*connection, *reply, false)) {
        // One patch file that cannot be placed does not stop the patch: it is logged and the next
        // file is asked for. A host that cannot take a file ends the run before anything is
        // recorded, and the patch is fetched again from its start.
        report_error(*failure);
      }
      logger.info("agent send act: " + action + "   ,vandrel return act: " + reply->action);
    }
  } catch (const std::exception& failure) {
    placer_.forget_folders();
    connection.reset();
    main_vandrel = std::string();
    report_error(failure.what());
  }
}

}  // namespace vandrel::agent
