#include "agent/vandrel_agent.h"

#include <filesystem>
#include <system_error>
#include <stdexcept>

#include "agent/render.h"
#include "agent/vandrel_rules.h"
#include "base/free_memory.h"
#include "local/file_io.h"
#include "local/replacement_file.h"

namespace vandrel::agent {

namespace {

// The main vandrel as the state names it: "IP:PORT" for a main record, its rendering for any
// other value, empty when none is held.
std::string describe_main_vandrel(const link::Value& main_vandrel) {
  if (link::counts_as_empty(main_vandrel)) return {};
  if (const std::optional<MainAddress> address = find_main_address(main_vandrel)) {
    const auto* port_text = address->port->get_if<std::string>();
    return render_bare_text(address->host) + ":" +
           (port_text != nullptr ? render_bare_text(*port_text) : render(*address->port));
  }
  const auto* text = main_vandrel.get_if<std::string>();
  return text != nullptr ? render_bare_text(*text) : render(main_vandrel);
}

// An environment without a way to reach vandrels or run programs is a fault of the caller, found
// before anything is opened.
Environment complete(Environment env) {
  if (!env.connector || !env.programs) {
    throw std::logic_error("the agent's environment has no connector or no program runner");
  }
  if (!env.steady) {
    env.steady = [clock = env.clock] { return SteadyTime(clock().time_since_epoch()); };
  }
  return env;
}

}  // namespace

VandrelAgent::VandrelAgent(Environment env)
    : env_(complete(std::move(env))),
      run(true),
      BASE_DIR(env_.installation.agent_dir().string()),
      TARVEX_DIR(env_.installation.server_dir().string()),
      main_vandrel(std::string()),
      first_run(true),
      logger(_getLogger()),
      patch_unixtime(get_unixtime()),
      control_(env_.programs, env_.installation.control_program(), env_.control_time_limit, [this] { keep_alive(); }),
      journal_file_(env_.installation.patch_journal()),
      kept_file_(env_.installation.kept_patch_journal()),
      patch_(env_.installation.server_dir(), env_.installation.settings_file(), journal_file_, kept_file_),
      failed_file_(env_.installation.failed_patch_memory()),
      memory_(failed_file_.read()),
      placer_(TARVEX_DIR),
      receive_buffer_(std::make_unique_for_overwrite<char[]>(kReceiveBufferSize)),
      publisher_(env_.installation.status_file(), env_.installation.metrics_file(), env_.clock, env_.notify) {
  state_.version = env_.version;
  state_.server_name = env_.server_name;
  state_.started = env_.clock();
  show_memory();
  try {
    show_trusted_keys(read_trusted_keys(env_.installation.trusted_keys_folder()));
  } catch (const local::HostFault&) {
    // Only the state's view of the keys waits: each patch reads them afresh before it is trusted.
  }
  // A patch the process before was in is finished first (resume_patch). Until then the server
  // counts as held stopped for it, unless the patch never stopped it (staging) or is past its
  // watch (keeping): the process before may have been killed with the server down, or the host
  // rebooted. An earlier version's patch that was being applied leaves the server stopped, and a
  // poll decides.
  switch (patch_.phase()) {
    case local::PatchPhase::idle:
    case local::PatchPhase::staging:
    case local::PatchPhase::keeping:
      break;
    case local::PatchPhase::applying:
      earlier_version_patch_ = true;
      stopped_for_patch = true;
      break;
    default:
      stopped_for_patch = true;
      break;
  }
  state_.patch_phase = local::phase_name(patch_.phase());
  // The manifest of a patch that a process before this one gave up without removing it.
  std::error_code unknown;
  if (patch_.phase() == local::PatchPhase::idle) {
    pending_manifest_left_ = std::filesystem::exists(env_.installation.pending_manifest(), unknown);
  }
  journal_problem_ = patch_.journal().problem;
  // A kill between the link and the rename of a state file (status.json, the metrics file, the
  // patch journal, the failed patch) leaves the new file's name behind, and no later write in
  // these folders ever looks for it: the start clears them, before the first state is written
  // (the agent's folder holds status.json), and the publisher tries again what will not go yet.
  publisher_.clear_leftovers();
  show_undo();
  try {
    requests_.prepare();
  } catch (const local::HostFault& failure) {
    // Said at the first poll, and tried again at each.
    requests_problem_ = failure.what();
  }
  std::error_code unknown_taken;
  request_taken_ = std::filesystem::exists(std::filesystem::symlink_status(requests_.taken_file(), unknown_taken));
  // What reading the journals at the start held is given back before the agent settles.
  base::give_back_free_memory();
}

local::AgentLog VandrelAgent::_getLogger() {
  return local::AgentLog(env_.installation.logs_folder(), env_.installation.config_file(), env_.clock);
}

void VandrelAgent::report_error(std::string_view message) {
  logger.error(message);
  state_.last_error = std::string(message);
  state_.last_error_at = env_.clock();
  ++state_.errors;
  publish_state();
}

[[gnu::hot]] void VandrelAgent::keep_alive() {
  const TimePoint now = env_.clock();
  if (now >= last_keep_alive_ && now - last_keep_alive_ < std::chrono::seconds(1)) return;
  last_keep_alive_ = now;
  if (env_.notify) env_.notify("WATCHDOG=1");
  // The state's time of writing stays fresh through a long wait too (a control program's run, a
  // large file, a slow reply). Only when a rewrite is due: changes of substance are published
  // where they are made.
  if (publisher_.due(now)) publish_state();
}

[[gnu::hot]] void VandrelAgent::pause(std::chrono::milliseconds duration) {
  // A state that would fall due while the agent sleeps is written now, not a sleep later.
  publish_state(publisher_.due(env_.clock() + duration));
  keep_alive();
  env_.sleep(duration);
  keep_alive();
}

[[gnu::hot]] void VandrelAgent::publish_state(bool rewrite) {
  if (described_main_vandrel_ != main_vandrel) {
    state_.main_vandrel = describe_main_vandrel(main_vandrel);
    described_main_vandrel_ = main_vandrel;
  }
  state_.patch_unixtime = patch_unixtime;
  state_.server_held_stopped = stopped_for_patch;
  publisher_.publish(state_, rewrite);
}

std::string VandrelAgent::get_unixtime() { return local::read_patch_unixtime(env_.installation.settings_file()); }

local::VandrelAddresses VandrelAgent::read_vandrel_addresses() {
  return local::read_vandrel_addresses(env_.installation.settings_file());
}

void VandrelAgent::write_patch_unixtime(std::string_view new_patch_unixtime) {
  local::write_patch_unixtime(env_.installation.settings_file(), new_patch_unixtime);
}

}  // namespace vandrel::agent
