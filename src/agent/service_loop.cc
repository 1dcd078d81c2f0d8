// The service loop: one pass after another, each under a single handler.

#include <exception>

#include "agent/vandrel_agent.h"

namespace vandrel::agent {

void VandrelAgent::SvcDoRun() {
  while (run) {
    try {
      service_pass();
    } catch (const std::exception& failure) {
      logger.error(failure.what());
      // A pass that fails still waits its second: without it a vandrel that refuses connections
      // turns the loop into a busy loop of handshakes and error records.
      env_.sleep(std::chrono::seconds(1));
    }
  }
}

void VandrelAgent::service_pass() {
  // Before anything else touches the server: a completion that a kill interrupted is finished.
  if (completion_owed_) finish_interrupted_patch();
  connect_vandrel();
  if (!link::counts_as_empty(main_vandrel)) {
    thread_sync_file();
  }
  env_.sleep(std::chrono::seconds(1));
}

}  // namespace vandrel::agent
