// The scene of an end-to-end test: an installed agent's tree (run in the sandbox), a folder that
// vandrel-sim processes publish, certificates for the binary's built-in server name, and the fake
// control program (see fake_control_program.h), whose runs control_log() shows.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/sim_process.h"
#include "support/temp_dir.h"

namespace vandrel::testing {

// Checks `done` every 100 ms until it holds; false when `limit` passed first.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30));

// The file's content, or empty text when there is no such file.
std::string file_or_empty(const std::filesystem::path& path);

class AgentSite : public ::testing::Test {
 protected:
  // Skips the test where the sandbox cannot run; lays the tree with settings.py holding
  // PATCH_UNIXTIME = 100 and publishes both model sets and that patch time.
  void SetUp() override;

  std::filesystem::path tree() const { return dir_.path() / "tarvex"; }
  std::filesystem::path server() const { return tree() / "server"; }
  std::filesystem::path settings_file() const { return server() / "tarvex" / "settings.py"; }
  std::filesystem::path published() const { return dir_.path() / "published"; }
  std::filesystem::path main_file() const { return dir_.path() / "main"; }
  std::string control_log() const { return file_or_empty(server() / "control.log"); }
  std::string agent_log() const { return file_or_empty(tree() / "VandrelAgent" / "logs" / "vandrel_agent.log"); }

  // A vandrel-sim serving published(), with further options.
  std::unique_ptr<SimProcess> start_sim(std::uint16_t port = 0, std::vector<std::string> extra = {});
  // A vandrel-sim that names itself the main vandrel and is the only vandrel configured.
  std::unique_ptr<SimProcess> start_main_sim(std::vector<std::string> extra = {});
  // Whether the agent has polled the patch time: its first-run work is done.
  bool polling() const { return agent_log().find("get_patch_unixtime") != std::string::npos; }
  void name_main(std::uint16_t port) const;
  // Writes settings.py naming the vandrels, with PATCH_UNIXTIME = 100.
  void name_vandrels(std::uint16_t first, std::uint16_t second = 0) const;

  TempDir dir_;
};

}  // namespace vandrel::testing
