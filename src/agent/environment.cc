#include "agent/environment.h"

#include <thread>

namespace vandrel::agent {

Environment production_environment(std::string expected_server_name) {
  Environment env;
  env.root = "/opt/tarvex";
  env.clock = [] { return std::chrono::system_clock::now(); };
  env.sleep = [](std::chrono::seconds duration) { std::this_thread::sleep_for(duration); };
  env.link.expected_server_name = std::move(expected_server_name);
  return env;
}

}  // namespace vandrel::agent
