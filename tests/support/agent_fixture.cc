#include "support/agent_fixture.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/test_vandrel.h"

namespace vandrel::testing {

AgentTree::AgentTree(std::string_view settings)
    : root_(dir_.path() / "tarvex"), clock_(local_time(2024, 3, 9, 12, 0)), sleep_(clock_) {
  std::filesystem::create_directories(root_ / "VandrelAgent" / "logs");
  write_file(root_ / "VandrelAgent" / "config.py", "LOG_LEVEL = INFO\n");
  write_settings(settings);
}

void AgentTree::write_settings(std::string_view settings) const { write_file(settings_file(), settings); }

std::string AgentTree::settings_for(std::uint16_t port, std::uint16_t second_port, std::string_view patch_unixtime) {
  std::ostringstream out;
  out << "VANDREL_IP = \"127.0.0.1\"\nVANDREL_PORT = " << port << "\n";
  if (second_port != 0) out << "SECOND_VANDREL_IP = \"127.0.0.1\"\nSECOND_VANDREL_PORT = " << second_port << "\n";
  out << "PATCH_UNIXTIME = " << patch_unixtime << "\n";
  return out.str();
}

std::vector<std::string> AgentTree::log_records() const {
  std::vector<std::string> records;
  if (!std::filesystem::exists(log_file())) return records;
  std::istringstream in(read_file(log_file()));
  std::string line;
  while (std::getline(in, line)) {
    // Level at the 40th character (8 wide), message from the 49th.
    if (line.size() < 48) {
      ADD_FAILURE() << "short log line: " << line;
      continue;
    }
    std::string level = line.substr(39, 8);
    level.erase(level.find_last_not_of(' ') + 1);
    records.push_back(level + " " + line.substr(48));
  }
  return records;
}

agent::Environment AgentTree::environment() {
  agent::Environment env;
  env.root = root_;
  env.clock = clock_.as_clock();
  env.sleep = sleep_.as_sleep();
  env.link = test_link_settings();
  return env;
}

}  // namespace vandrel::testing
