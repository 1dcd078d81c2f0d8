// What the agent takes from the world, gathered so that tests can replace it.
//
// The process entry wires the real ones: the installation under "/opt/tarvex" (with the node
// exporter's textfile folder for the metrics file when there is one), the system clock, real
// sleeping, verified TLS connections for the built-in expected server name, child processes,
// and the service manager's notification socket. Tests pass a temporary installation, a fake
// clock, a sleep that only records, scripted vandrels in memory, scripted programs and a notifier
// of their own. Nothing here is read from a command line.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "link/connector.h"
#include "local/agent_log.h"
#include "local/installation.h"
#include "local/program_runner.h"
#include "local/server_control.h"

namespace vandrel::agent {

using Clock = local::Clock;
using SteadyTime = std::chrono::steady_clock::time_point;
using SteadyClock = std::function<SteadyTime()>;
using Sleep = std::function<void(std::chrono::milliseconds)>;

struct Environment {
  // Where the agent's and the server's files are.
  local::Installation installation;
  // The time of day, for what the agent reports and logs.
  Clock clock;
  // Time that only moves on, for every wait and window the agent counts (a patch's verification,
  // the waits between attempts): a clock set forward or back moves none of them. Without one, it
  // is counted on `clock`.
  SteadyClock steady = {};
  Sleep sleep;
  // Opens links to vandrels.
  std::shared_ptr<link::Connector> connector;
  // Runs the server's control program and the one-shot script.
  std::shared_ptr<local::ProgramRunner> programs;
  // The name every vandrel certificate must carry, as the state and the check report it.
  std::string server_name;
  // How long one run of the server's control program may take before it is killed.
  std::chrono::milliseconds control_time_limit = local::kControlProgramTimeLimit;
  // The agent's version, as its state reports it.
  std::string version = {};
  // The account and group that model files are given to; tests name one that does not exist.
  std::string model_owner = "www-data";
  // A number drawn evenly from [0, 1): spreads the waits of a fleet's retries apart.
  std::function<double()> random = {};
  // Messages to the service manager ("READY=1", "WATCHDOG=1", "STATUS=..."); none when empty.
  std::function<void(std::string_view)> notify = {};
};

// The folder that a node exporter's textfile collector reads on Debian.
inline constexpr char kNodeExporterTextfileFolder[] = "/var/lib/prometheus/node-exporter";

// The real environment of an installed agent.
Environment production_environment(std::string expected_server_name);

}  // namespace vandrel::agent
