// The service loop: one pass after another, each under a single handler, with a wait between
// them that grows while no sync run can reach the main vandrel.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>

#include "agent/vandrel_agent.h"
#include "base/backoff.h"

namespace vandrel::agent {

void VandrelAgent::SvcDoRun() {
  // Construction has succeeded: the service manager may count the agent as started.
  if (env_.notify) env_.notify("READY=1");
  publish_state();
  while (run) {
    try {
      service_pass();
    } catch (const std::exception& failure) {
      report_error(failure.what());
      // A pass that fails still waits: without it a vandrel that refuses connections turns the
      // loop into a busy loop of handshakes and error records.
      pause(wait_after_pass());
    }
  }
}

void VandrelAgent::service_pass() {
  main_linked_this_pass_ = false;
  keep_alive();
  if (!journal_problem_.empty()) {
    // Treated as no patch under way: the normal first-run restart follows.
    report_error(journal_problem_ + "; taken for no patch under way");
    journal_problem_.clear();
  }
  // Before anything else touches the server: a patch that a kill or a failed run interrupted is
  // finished.
  if (patch_unfinished()) resume_patch();
  // An operator's undo is heard while the vandrel cannot be reached too.
  take_operator_request();
  connect_vandrel();
  publish_state();
  if (!link::counts_as_empty(main_vandrel)) {
    thread_sync_file();
  }
  pause(wait_after_pass());
}

std::unique_ptr<link::Link> VandrelAgent::open_link(std::string_view host, const link::Value& port) {
  // The service manager hears from the agent while it waits on the vandrel.
  return env_.connector->open(host, port, [this] { keep_alive(); });
}

std::chrono::milliseconds VandrelAgent::wait_after_pass() {
  using std::chrono::milliseconds;
  if (main_linked_this_pass_) {
    passes_without_main_link_ = 0;
    return std::chrono::seconds(1);
  }
  passes_without_main_link_ = std::min(passes_without_main_link_ + 1, kSteadyRetries + 16);
  if (passes_without_main_link_ <= kSteadyRetries) return std::chrono::seconds(1);
  constexpr base::Backoff kReconnects{std::chrono::seconds(2), kLongestRetryWait, kRetrySpread};
  return kReconnects.wait(passes_without_main_link_ - kSteadyRetries, env_.random ? env_.random() : 0.5);
}

}  // namespace vandrel::agent
