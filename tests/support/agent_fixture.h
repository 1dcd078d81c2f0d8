// A whole agent installation in a temporary folder, for tests of the agent object.
//
// The tree holds VandrelAgent/config.py (LOG_LEVEL = INFO), VandrelAgent/logs and
// server/tarvex/settings.py. The environment it hands out uses a fake clock and a fake sleep (no
// real waits), the tree's scripted vandrels in memory, its scripted programs and the test server
// name: no socket, certificate or process.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/environment.h"
#include "support/fake_clock.h"
#include "support/scripted_programs.h"
#include "support/scripted_vandrels.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace vandrel::testing {

// Lays the minimal tree of an installed agent under `tree`: VandrelAgent/logs,
// VandrelAgent/config.py with `config`, and server/tarvex/settings.py with `settings`.
void lay_agent_tree(const std::filesystem::path& tree, std::string_view config, std::string_view settings);

class AgentTree {
 public:
  explicit AgentTree(std::string_view settings = "PATCH_UNIXTIME = 1700000000\n");

  const std::filesystem::path& root() const { return root_; }
  local::Installation installation() const { return local::Installation(root_); }
  std::filesystem::path server() const { return root_ / "server"; }
  std::filesystem::path settings_file() const { return server() / "tarvex" / "settings.py"; }
  std::filesystem::path log_file() const { return root_ / "VandrelAgent" / "logs" / "vandrel_agent.log"; }

  void write_settings(std::string_view settings) const;
  // The settings lines that name vandrel(s) at 127.0.0.1 on `port` (and `second_port` when not 0).
  static std::string settings_for(std::uint16_t port, std::uint16_t second_port = 0,
                                  std::string_view patch_unixtime = "1700000000");

  // The log's records as "LEVEL message" (e.g. "INFO get main vandrel: "), in order; the time
  // stamps are left out.
  std::vector<std::string> log_records() const;

  agent::Environment environment();
  FakeClock& clock() { return clock_; }
  FakeSleep& sleep() { return sleep_; }
  ScriptedVandrels& vandrels() { return *vandrels_; }
  ScriptedPrograms& programs() { return *programs_; }

 private:
  TempDir dir_;
  std::filesystem::path root_;
  FakeClock clock_;
  FakeSleep sleep_;
  std::shared_ptr<ScriptedVandrels> vandrels_ = std::make_shared<ScriptedVandrels>();
  std::shared_ptr<ScriptedPrograms> programs_ = std::make_shared<ScriptedPrograms>();
};

}  // namespace vandrel::testing
