#include "agent/vandrel_agent.h"

namespace vandrel::agent {

namespace {
std::string join(std::string_view folder, std::string_view name) {
  std::string path(folder);
  path.push_back('/');
  path.append(name);
  return path;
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
      receive_buffer_(std::make_unique_for_overwrite<char[]>(kReceiveBufferSize)) {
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

std::string VandrelAgent::settings_file() const { return join(TARVEX_DIR, "tarvex/settings.py"); }

std::string VandrelAgent::get_unixtime() { return local::read_patch_unixtime(settings_file()); }

local::VandrelAddresses VandrelAgent::read_vandrel_addresses() {
  return local::read_vandrel_addresses(settings_file());
}

void VandrelAgent::write_patch_unixtime(std::string_view new_patch_unixtime) {
  local::write_patch_unixtime(settings_file(), new_patch_unixtime);
}

}  // namespace vandrel::agent
