// The agent's runs of the server's control program and its control sequences.

#include "agent/vandrel_agent.h"

namespace vandrel::agent {

std::string VandrelAgent::call_tarvex_service(std::string_view action) { return control_.run(action); }

void VandrelAgent::restart_after_sync() {
  local::restart_after_sync(control_, [this](std::chrono::seconds duration) { pause(duration); });
}

void VandrelAgent::stop_for_patch() {
  local::stop_for_patch(control_, [this](std::chrono::seconds duration) { pause(duration); });
}

void VandrelAgent::start_unless_running() {
  // A patch whose files are in place and whose start is owed is completed and watched instead.
  if (patch_unfinished()) {
    resume_patch();
    return;
  }
  local::start_unless_running(control_);
  stopped_for_patch = false;
  // An earlier version's patch that a poll found withdrawn is over.
  if (patch_.phase() == local::PatchPhase::applying) patch_.clear_journal();
  publish_state();
}

}  // namespace vandrel::agent
