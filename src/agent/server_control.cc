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
  local::start_unless_running(control_);
  stopped_for_patch = false;
  record_patch_stage(local::PatchStage::none);
}

void VandrelAgent::finish_interrupted_patch() {
  run_agent_temp_file();
  call_tarvex_service("start");
  stopped_for_patch = false;
  completion_owed_ = false;
  record_patch_stage(local::PatchStage::none);
  state_.last_patch = env_.clock();
  ++state_.patches_applied;
  publish_state();
}

}  // namespace vandrel::agent
