// What the agent takes from the world, gathered so that tests can replace it.
//
// The process entry wires the real ones: the root "/opt/tarvex", the system clock, real sleeping,
// the built-in expected server name, the node exporter's textfile folder for the metrics file and
// the service manager's notification socket. Tests pass a temporary root, a fake clock, a sleep
// that only records, their own link settings, and a folder and a notifier of their own. Nothing
// here is read from a command line.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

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
  // The agent's version, as its state reports it.
  std::string version = {};
  // Where the metrics file vandrel_agent.prom goes; empty: nowhere.
  std::filesystem::path metrics_folder = {};
  // Messages to the service manager ("READY=1", "WATCHDOG=1", "STATUS=..."); none when empty.
  std::function<void(std::string_view)> notify = {};
};

// The folder that a node exporter's textfile collector reads on Debian.
inline constexpr char kNodeExporterTextfileFolder[] = "/var/lib/prometheus/node-exporter";

// The real environment of an installed agent.
Environment production_environment(std::string expected_server_name);

}  // namespace vandrel::agent
