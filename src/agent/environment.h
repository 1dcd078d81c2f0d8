// What the agent takes from the world, gathered so that tests can replace it.
//
// The process entry wires the real ones: the root "/opt/tarvex", the system clock, real sleeping
// and the built-in expected server name. Tests pass a temporary root, a fake clock, a sleep that
// only records, and their own link settings. Nothing here is read from a command line or the
// environment of the process.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

#include "link/link_settings.h"
#include "local/agent_log.h"
#include "local/server_control.h"

namespace vandrel::agent {

using Clock = local::Clock;
using Sleep = std::function<void(std::chrono::seconds)>;

struct Environment {
  // The folder that holds "VandrelAgent" (the agent directory) and "server" (the server directory).
  std::filesystem::path root;
  Clock clock;
  Sleep sleep;
  link::LinkSettings link;
  // How long one run of the server's control program may take before it is killed.
  std::chrono::milliseconds control_time_limit = local::kControlProgramTimeLimit;
};

// The real environment of an installed agent.
Environment production_environment(std::string expected_server_name);

}  // namespace vandrel::agent
