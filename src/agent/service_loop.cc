// The service loop: one pass after another, each under a single handler.

#include <exception>

#include "agent/vandrel_agent.h"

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
      // A pass that fails still waits its second: without it a vandrel that refuses connections
      // turns the loop into a busy loop of handshakes and error records.
      pause(std::chrono::seconds(1));
    }
  }
}

void VandrelAgent::service_pass() {
  keep_alive();
  if (!journal_problem_.empty()) {
    // Treated as no patch under way: the normal first-run restart follows.
    report_error(journal_problem_ + "; taken for no patch under way");
    journal_problem_.clear();
  }
  // Before anything else touches the server: a patch that a kill or a failed run interrupted is
  // finished.
  if (resume_owed()) resume_interrupted_patch();
  connect_vandrel();
  publish_state();
  if (!link::counts_as_empty(main_vandrel)) {
    thread_sync_file();
  }
  pause(std::chrono::seconds(1));
}

}  // namespace vandrel::agent
