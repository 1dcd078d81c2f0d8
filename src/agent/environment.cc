#include "agent/environment.h"

#include <system_error>
#include <thread>

#include "local/service_manager.h"

#ifndef VANDREL_VERSION
#error "VANDREL_VERSION must be set by the build"
#endif

namespace vandrel::agent {

Environment production_environment(std::string expected_server_name) {
  Environment env;
  env.root = "/opt/tarvex";
  env.clock = [] { return std::chrono::system_clock::now(); };
  env.sleep = [](std::chrono::seconds duration) { std::this_thread::sleep_for(duration); };
  env.link.expected_server_name = std::move(expected_server_name);
  env.version = VANDREL_VERSION;
  // The metrics file goes where a node exporter reads it, when one is installed.
  std::error_code error;
  if (std::filesystem::is_directory(kNodeExporterTextfileFolder, error)) env.metrics_folder = kNodeExporterTextfileFolder;
  env.notify = local::notify_service_manager;
  return env;
}

}  // namespace vandrel::agent
