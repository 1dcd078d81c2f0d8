#include "agent/vandrel_agent.h"

#include "agent/render.h"

namespace vandrel::agent {

namespace {
std::string join(std::string_view folder, std::string_view name) {
  std::string path(folder);
  path.push_back('/');
  path.append(name);
  return path;
}

// The main vandrel as the state names it: "IP:PORT" for a main record, its rendering for any
// other value, empty when none is held.
std::string describe_main_vandrel(const link::Value& main_vandrel) {
  if (link::counts_as_empty(main_vandrel)) return {};
  if (const auto* record = main_vandrel.get_if<link::Map>()) {
    const link::Value* ip = record->find("IP");
    const link::Value* port = record->find("PORT");
    const auto* host = ip != nullptr ? ip->get_if<std::string>() : nullptr;
    if (host != nullptr && port != nullptr) {
      const auto* port_text = port->get_if<std::string>();
      return render_bare_text(*host) + ":" + (port_text != nullptr ? render_bare_text(*port_text) : render(*port));
    }
  }
  const auto* text = main_vandrel.get_if<std::string>();
  return text != nullptr ? render_bare_text(*text) : render(main_vandrel);
}

std::filesystem::path metrics_file(const Environment& env) {
  return env.metrics_folder.empty() ? std::filesystem::path() : env.metrics_folder / "vandrel_agent.prom";
}
}  // namespace

VandrelAgent::VandrelAgent(Environment env)
    : env_(std::move(env)),
      run(true),
      BASE_DIR(join(env_.root.string(), "VandrelAgent")),
      TARVEX_DIR(join(std::filesystem::path(BASE_DIR).parent_path().string(), "server")),
      main_vandrel(std::string()),
      first_run(true),
      logger(_getLogger()),
      patch_unixtime(get_unixtime()),
      patch_record_(join(BASE_DIR, "patch_state")),
      placer_(TARVEX_DIR),
      receive_buffer_(std::make_unique_for_overwrite<char[]>(kReceiveBufferSize)),
      publisher_(join(BASE_DIR, "status.json"), metrics_file(env_), env_.clock, env_.notify) {
  state_.version = env_.version;
  state_.server_name = env_.link.expected_server_name;
  state_.started = env_.clock();
  // A rewrite of the settings file that an earlier process was killed in may have left its new
  // file beside it.
  local::remove_settings_leftovers(settings_file());
  switch (patch_record_.read()) {
    case local::PatchStage::completing:
      completion_owed_ = true;
      break;
    case local::PatchStage::applying:
      stopped_for_patch = true;
      resume_patch_ = true;
      break;
    case local::PatchStage::none:
      break;
  }
}

local::AgentLog VandrelAgent::_getLogger() {
  return local::AgentLog(join(BASE_DIR, "logs"), join(BASE_DIR, "config.py"), env_.clock);
}

void VandrelAgent::report_error(std::string_view message) {
  logger.error(message);
  state_.last_error = std::string(message);
  state_.last_error_at = env_.clock();
  ++state_.errors;
  publish_state();
}

void VandrelAgent::keep_alive() {
  if (!env_.notify) return;
  const TimePoint now = env_.clock();
  if (now >= last_keep_alive_ && now - last_keep_alive_ < std::chrono::seconds(1)) return;
  last_keep_alive_ = now;
  env_.notify("WATCHDOG=1");
}

void VandrelAgent::pause(std::chrono::seconds duration) {
  publish_state();
  keep_alive();
  env_.sleep(duration);
  keep_alive();
}

void VandrelAgent::publish_state() {
  state_.main_vandrel = describe_main_vandrel(main_vandrel);
  state_.patch_unixtime = patch_unixtime;
  state_.server_held_stopped = stopped_for_patch;
  publisher_.publish(state_);
}

std::string VandrelAgent::settings_file() const { return join(TARVEX_DIR, "tarvex/settings.py"); }

std::string VandrelAgent::get_unixtime() { return local::read_patch_unixtime(settings_file()); }

local::VandrelAddresses VandrelAgent::read_vandrel_addresses() {
  return local::read_vandrel_addresses(settings_file());
}

void VandrelAgent::write_patch_unixtime(std::string_view new_patch_unixtime) {
  local::write_patch_unixtime(settings_file(), new_patch_unixtime);
}

}  // namespace vandrel::agent
