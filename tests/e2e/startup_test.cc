// The installed binary's start-up, run in a sandbox where /opt/tarvex is a test's own tree.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "local/installation.h"
#include "support/agent_fixture.h"
#include "support/agent_site.h"
#include "support/fake_control_program.h"
#include "support/sandbox.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"

namespace vandrel::testing {
namespace {

using namespace std::chrono_literals;

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sandbox_available()) GTEST_SKIP() << "needs root and mount namespaces";
    lay_agent_tree(tree(), "LOG_LEVEL = INFO\n", "PATCH_UNIXTIME = 1700000000\n");
  }
  std::filesystem::path tree() const { return dir_.path() / "tarvex"; }
  std::filesystem::path log_file() const { return tree() / "VandrelAgent" / "logs" / "vandrel_agent.log"; }

  ExitStatus run_to_end(SandboxedProcess& agent) {
    const auto status = agent.wait_for(10s);
    if (!status) {
      ADD_FAILURE() << "the agent did not end";
      return agent.stop(SIGKILL);
    }
    return *status;
  }

  TempDir dir_;
};

TEST_F(StartupTest, FailuresEndTheProcessWithStatusOneAndNothingInTheLog) {
  // What stands at the log file's path afterwards: nothing, an empty file, or what the case put there.
  enum class Log { none, empty, as_laid };
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> spoil;
    Log log;
  };
  const auto fifo_at = [](const std::filesystem::path& path) { lay_not_a_file(path, true); };
  const auto folder_at = [](const std::filesystem::path& path) { lay_not_a_file(path, false); };
  const Case cases[] = {
      {"no logs folder", [](const auto& t) { std::filesystem::remove_all(t / "VandrelAgent" / "logs"); }, Log::none},
      {"no config.py", [](const auto& t) { std::filesystem::remove(t / "VandrelAgent" / "config.py"); }, Log::empty},
      {"config.py not UTF-8",
       [](const auto& t) { write_file(t / "VandrelAgent" / "config.py", "\xFFLOG_LEVEL = INFO\n"); }, Log::empty},
      {"no settings.py", [](const auto& t) { std::filesystem::remove(t / "server" / "tarvex" / "settings.py"); }, Log::empty},
      {"settings.py not UTF-8",
       [](const auto& t) { write_file(t / "server" / "tarvex" / "settings.py", "\xC3\x28\nPATCH_UNIXTIME = 1\n"); },
       Log::empty},
      // Nothing in a file's place holds the start: no wait for a writer or a reader of a FIFO.
      {"the log a FIFO", [&](const auto& t) { fifo_at(t / "VandrelAgent" / "logs" / "vandrel_agent.log"); },
       Log::as_laid},
      {"the log a folder", [&](const auto& t) { folder_at(t / "VandrelAgent" / "logs" / "vandrel_agent.log"); },
       Log::as_laid},
      {"config.py a FIFO", [&](const auto& t) { fifo_at(t / "VandrelAgent" / "config.py"); }, Log::empty},
      {"config.py a folder", [&](const auto& t) { folder_at(t / "VandrelAgent" / "config.py"); }, Log::empty},
      {"settings.py a FIFO", [&](const auto& t) { fifo_at(t / "server" / "tarvex" / "settings.py"); }, Log::empty},
      {"settings.py a folder", [&](const auto& t) { folder_at(t / "server" / "tarvex" / "settings.py"); },
       Log::empty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(tree());
    lay_agent_tree(tree(), "LOG_LEVEL = INFO\n", "PATCH_UNIXTIME = 1700000000\n");
    c.spoil(tree());

    SandboxedProcess agent(VANDREL_AGENT_BINARY, tree());
    const ExitStatus status = run_to_end(agent);
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, 1);
    const std::string report = agent.standard_error();
    EXPECT_TRUE(report.starts_with("vandrel_agent: cannot start: ")) << report;
    EXPECT_NE(report.find("/opt/tarvex/"), std::string::npos) << report;
    switch (c.log) {
      case Log::none:
        EXPECT_FALSE(std::filesystem::exists(log_file()));
        break;
      case Log::empty:
        EXPECT_TRUE(std::filesystem::is_regular_file(log_file()));
        EXPECT_EQ(std::filesystem::file_size(log_file()), 0u);
        break;
      case Log::as_laid:
        EXPECT_FALSE(std::filesystem::is_regular_file(log_file()));
        EXPECT_TRUE(std::filesystem::exists(log_file()));
        break;
    }
  }
}

TEST_F(StartupTest, ValidTreeRunsItsPassesUntilEndedFromOutside) {
  SandboxedProcess agent(VANDREL_AGENT_BINARY, tree());
  // Three service passes, each of which reads the settings and finds no vandrel to ask, with the
  // process still there after them.
  const auto passes = [&] {
    const std::string log = std::filesystem::exists(log_file()) ? read_file(log_file()) : "";
    std::size_t count = 0;
    for (std::size_t at = log.find("get settings vandrel ip:"); at != std::string::npos;
         at = log.find("get settings vandrel ip:", at + 1)) {
      ++count;
    }
    return count;
  };
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (passes() < 3 && std::chrono::steady_clock::now() < deadline && !agent.wait_for(100ms)) {
  }
  EXPECT_GE(passes(), 3u) << read_file(log_file());
  EXPECT_FALSE(agent.wait_for(0ms)) << agent.standard_error();
  // SIGPIPE alone is ignored, once for the process: a peer that has gone fails a write instead
  // of ending the agent, and a termination request still ends it.
  const std::string status_text = read_file("/proc/" + std::to_string(agent.pid()) + "/status");
  const std::size_t ignored = status_text.find("SigIgn:\t");
  ASSERT_NE(ignored, std::string::npos);
  EXPECT_EQ(status_text.substr(ignored, 24), "SigIgn:\t0000000000001000");
  const ExitStatus status = agent.stop(SIGTERM);
  EXPECT_FALSE(status.exited);
  EXPECT_EQ(status.code, SIGTERM);
  EXPECT_EQ(agent.standard_error(), "");
  EXPECT_EQ(agent.standard_output(), "");
  // The settings file is only read, never rewritten, while no patch comes.
  EXPECT_EQ(read_file(tree() / "server" / "tarvex" / "settings.py"), "PATCH_UNIXTIME = 1700000000\n");
}

// A second agent on one installation (one started by hand beside the service, say) would apply
// the same patches and run the same one-shot script again. It refuses to start while the first
// lives, naming it and touching nothing; once the first is killed, the next one starts, even
// though the server the first started lives on.
class StartupBesideAnAgentTest : public AgentSite {
 protected:
  void TearDown() override {
    const std::string server_pid = file_or_empty(server() / "server.pid");
    if (!server_pid.empty()) ::kill(std::stoi(server_pid), SIGKILL);
  }
  std::size_t starts() const {
    const std::vector<std::string> runs = FakeControlProgram(server()).runs();
    return static_cast<std::size_t>(std::count(runs.begin(), runs.end(), "start"));
  }
};

TEST_F(StartupBesideAnAgentTest, ASecondAgentRefusesToStartUntilTheFirstIsKilled) {
  // The server's start leaves a process of the server's running, as a real one does; whatever
  // it inherited from the agent lives on with it.
  const FakeControlProgram control(server(), R"(if [ "$1" = start ] && [ ! -e "$dir/server.pid" ]; then
  sleep 600 </dev/null >/dev/null 2>&1 &
  echo $! > "$dir/server.pid"
fi)");
  const auto sim = start_main_sim();
  SandboxedProcess first(VANDREL_AGENT_BINARY, tree());
  ASSERT_TRUE(wait_until([&] { return polling() && starts() == 1; })) << agent_log();

  // Held still, the first changes nothing meanwhile: any change is the second's doing.
  ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);
  const auto before = tree_snapshot(tree());
  {
    SandboxedProcess second(VANDREL_AGENT_BINARY, tree());
    const std::optional<ExitStatus> refused = second.wait_for(10s);
    ASSERT_TRUE(refused) << "a second agent runs beside the first";
    EXPECT_TRUE(refused->exited);
    EXPECT_EQ(refused->code, 1);
    const std::string report = second.standard_error();
    EXPECT_TRUE(report.starts_with("vandrel_agent: cannot start: ")) << report;
    EXPECT_NE(report.find("process id " + std::to_string(first.pid())), std::string::npos) << report;
    EXPECT_EQ(tree_snapshot(tree()), before);
  }
  ASSERT_EQ(::kill(first.pid(), SIGCONT), 0);

  first.stop(SIGKILL);
  SandboxedProcess next(VANDREL_AGENT_BINARY, tree());
  const std::filesystem::path lock = local::Installation(tree()).agent_lock_file();
  EXPECT_TRUE(wait_until([&] { return file_or_empty(lock) == std::to_string(next.pid()) + "\n"; }))
      << file_or_empty(lock) << next.standard_error();
  // Its first run is done: the models are synced again and the server restarted.
  EXPECT_TRUE(wait_until([&] { return starts() == 2; })) << agent_log() << next.standard_error();
  EXPECT_FALSE(next.wait_for(0ms)) << next.standard_error();
}

}  // namespace
}  // namespace vandrel::testing
