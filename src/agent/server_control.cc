// The agent's runs of the server's control program and its two control sequences.

#include "local/server_control.h"

#include "agent/vandrel_agent.h"

namespace vandrel::agent {

namespace {

// The control program of the agent's server directory, as the sequences see it.
class AgentServerControl : public local::ServerControl {
 public:
  explicit AgentServerControl(VandrelAgent& agent) : agent_(agent) {}
  local::ServerStatus status() override {
    return local::status_from_output(agent_.call_tarvex_service("status"));
  }
  void start() override { agent_.call_tarvex_service("start"); }
  void stop() override { agent_.call_tarvex_service("stop"); }

 private:
  VandrelAgent& agent_;
};

}  // namespace

std::string VandrelAgent::call_tarvex_service(std::string_view action) {
  return local::run_control_program(TARVEX_DIR + "/tarvex_server", action, env_.control_time_limit,
                                    [this] { keep_alive(); });
}

void VandrelAgent::restart_after_sync() {
  AgentServerControl control(*this);
  local::restart_after_sync(control, [this](std::chrono::seconds duration) { pause(duration); });
}

void VandrelAgent::stop_for_patch() {
  AgentServerControl control(*this);
  local::stop_for_patch(control, [this](std::chrono::seconds duration) { pause(duration); });
}

void VandrelAgent::start_unless_running() {
  AgentServerControl control(*this);
  local::start_unless_running(control);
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
