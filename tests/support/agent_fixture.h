// A whole agent installation in a temporary folder, for tests of the agent object.
//
// The tree holds VandrelAgent/config.py (LOG_LEVEL = INFO), VandrelAgent/logs and
// server/tarvex/settings.py; a trust file and a fake control program are laid on request. The
// environment it hands out uses a fake clock and a fake sleep (no real waits) and the short
// time-outs and test server name of test vandrels.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent/environment.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace vandrel::testing {

class AgentTree {
 public:
  explicit AgentTree(std::string_view settings = "PATCH_UNIXTIME = 1700000000\n");

  const std::filesystem::path& root() const { return root_; }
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

 private:
  TempDir dir_;
  std::filesystem::path root_;
  FakeClock clock_;
  FakeSleep sleep_;
};

}  // namespace vandrel::testing
