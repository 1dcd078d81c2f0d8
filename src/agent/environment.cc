#include "agent/environment.h"

#include <memory>
#include <random>
#include <system_error>
#include <thread>

#include "local/service_manager.h"

#ifndef VANDREL_VERSION
#error "VANDREL_VERSION must be set by the build"
#endif

namespace vandrel::agent {

Environment production_environment(std::string expected_server_name) {
  // The metrics file goes where a node exporter reads it, when one is installed.
  std::error_code error;
  const bool node_exporter = std::filesystem::is_directory(kNodeExporterTextfileFolder, error);
  Environment env;
  env.installation = local::Installation("/opt/tarvex", node_exporter ? kNodeExporterTextfileFolder : "");
  env.clock = [] { return std::chrono::system_clock::now(); };
  env.steady = [] { return std::chrono::steady_clock::now(); };
  env.sleep = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
  link::LinkSettings link;
  link.expected_server_name = expected_server_name;
  env.connector = std::make_shared<link::TlsConnector>(env.installation.trust_file(), std::move(link));
  env.programs = std::make_shared<local::ChildProcessRunner>();
  env.server_name = std::move(expected_server_name);
  env.version = VANDREL_VERSION;
  env.notify = [manager = std::make_shared<const local::ServiceManagerSocket>(
                    local::ServiceManagerSocket::from_environment())](std::string_view message) {
    manager->notify(message);
  };
  env.random = [engine = std::make_shared<std::mt19937_64>(std::random_device{}())] {
    return std::uniform_real_distribution<double>(0.0, 1.0)(*engine);
  };
  return env;
}

}  // namespace vandrel::agent
