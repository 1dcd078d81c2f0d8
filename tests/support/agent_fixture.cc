#include "support/agent_fixture.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vandrel::testing {

void lay_agent_tree(const std::filesystem::path& tree, std::string_view config, std::string_view settings) {
  std::filesystem::create_directories(tree / "VandrelAgent" / "logs");
  write_file(tree / "VandrelAgent" / "config.py", config);
  write_file(tree / "server" / "tarvex" / "settings.py", settings);
}

// sleep_ keeps a reference to clock_, and root_ is derived from dir_, so the members must stay
// declared in this order.
AgentTree::AgentTree(std::string_view settings)
    : root_(dir_.path() / "tarvex"), clock_(local_time(2024, 3, 9, 12, 0)), sleep_(clock_) {
  lay_agent_tree(root_, "LOG_LEVEL = INFO\n", settings);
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
    // Cuts the padding: "INFO" plus four blanks becomes "INFO", and eight blanks become empty text
    // because npos + 1 is 0.
    level.erase(level.find_last_not_of(' ') + 1);
    // A line of exactly 48 characters is valid and gives an empty message.
    records.push_back(level + " " + line.substr(48));
  }
  return records;
}

agent::Environment AgentTree::environment() {
  agent::Environment env;
  env.installation = installation();
  env.clock = clock_.as_clock();
  env.steady = clock_.as_steady();
  env.sleep = sleep_.as_sleep();
  env.connector = vandrels_;
  env.programs = programs_;
  env.server_name = kTestServerName;
  return env;
}

}  // namespace vandrel::testing
