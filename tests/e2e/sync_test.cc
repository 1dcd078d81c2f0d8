// The installed binary doing its whole job against vandrel-sim processes: the first-run model sync,
// a patch published while it runs, a switch of the main vandrel, and a restart of the agent.
// These tests wait in real time (the agent polls once a second), so they are few.

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "local/patch_journal.h"
#include "support/agent_site.h"
#include "support/fake_control_program.h"
#include "support/sandbox.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace vandrel::testing {
namespace {

using namespace std::chrono_literals;

class SyncTest : public AgentSite {
 protected:
  void expect_owned_by_www_data(const std::filesystem::path& path) const {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Every Debian system has the account (base-passwd); without it nothing here can be checked.
    ASSERT_NE(::getpwnam("www-data"), nullptr) << "no www-data account on this system";
    ASSERT_NE(::getgrnam("www-data"), nullptr) << "no www-data group on this system";
    EXPECT_EQ(st.st_uid, ::getpwnam("www-data")->pw_uid) << path;
    EXPECT_EQ(st.st_gid, ::getgrnam("www-data")->gr_gid) << path;
  }
};

TEST_F(SyncTest, ModelSyncThenAPatchPublishedWhileRunningThenARestartSyncsModelsAgain) {
  const auto sim = start_main_sim();

  auto agent = std::make_unique<SandboxedProcess>(VANDREL_AGENT_BINARY, tree());
  ASSERT_TRUE(wait_until([&] { return polling(); }))
      << agent_log() << sim->output();

  // First run: both model sets, given to www-data, then the restart of a server that was down.
  EXPECT_EQ(read_file(server() / "forms" / "order.json"), "{\"form\": 1}");
  EXPECT_EQ(read_file(server() / "forms" / "deep" / "x.json"), "{}");
  EXPECT_EQ(read_file(server() / "policy.json"), "[1, 2]");
  expect_owned_by_www_data(server() / "forms" / "order.json");
  expect_owned_by_www_data(server() / "policy.json");
  EXPECT_EQ(control_log(), "status\nstart\n");
  const std::string log = agent_log();
  EXPECT_NE(log.find("INFO     get main vandrel: {'IP': '127.0.0.1', 'PORT': " + std::to_string(sim->port()) + "}"),
            std::string::npos) << log;
  EXPECT_NE(log.find("INFO     agent send act: get_file_vandrel   ,vandrel return act: put_file\n"), std::string::npos);
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
  // What it reports of itself.
  const std::string status = read_file(tree() / "VandrelAgent" / "status.json");
  EXPECT_NE(status.find("\"main_vandrel\": \"127.0.0.1:" + std::to_string(sim->port()) + "\""), std::string::npos)
      << status;
  EXPECT_EQ(status.find("\"last_model_sync_at\": null"), std::string::npos) << status;

  // A patch published while the agent runs.
  write_file(published() / "patch" / "bin" / "tool.sh", "echo patched\n");
  write_file(published() / "patch" / "angent_temp.py",
             "# one-shot\nPYTHON_PATH = /bin/sh\n"
             "grep PATCH_UNIXTIME /opt/tarvex/server/tarvex/settings.py > /opt/tarvex/server/script-saw\n");
  write_file(published() / "patch_unixtime", "200\n");
  // Stopped only for the swap, started, and asked ten seconds later whether it came up.
  ASSERT_TRUE(wait_until([&] { return control_log() == "status\nstart\nstop\nstatus\nstart\nstatus\n"; }))
      << control_log() << agent_log();
  EXPECT_EQ(read_file(server() / "bin" / "tool.sh"), "echo patched\n");
  EXPECT_EQ(read_file(server() / "tarvex" / "settings.py").find("PATCH_UNIXTIME = 200\n") != std::string::npos, true);
  EXPECT_EQ(read_file(server() / "script-saw"), "PATCH_UNIXTIME = 200\n");  // settings were written first
  EXPECT_FALSE(std::filesystem::exists(server() / "angent_temp.py"));
  struct stat st {};
  ASSERT_EQ(::stat((server() / "bin" / "tool.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);  // patch files keep the agent's own account

  // Polling goes on without applying the same patch twice: three more polls change nothing.
  const std::size_t polls = sim->count("get_patch_unixtime");
  ASSERT_TRUE(wait_until([&] { return sim->count("get_patch_unixtime") >= polls + 3; })) << sim->output();
  EXPECT_EQ(control_log(), "status\nstart\nstop\nstatus\nstart\nstatus\n");

  // A new agent process owes the model sync again; the server is running, so it is restarted.
  EXPECT_EQ(agent->stop(SIGTERM).code, SIGTERM);
  write_file(published() / "migrate_policy" / "policy.json", "[3]");
  agent = std::make_unique<SandboxedProcess>(VANDREL_AGENT_BINARY, tree());
  ASSERT_TRUE(wait_until([&] {
    return control_log() == "status\nstart\nstop\nstatus\nstart\nstatus\nstatus\nstop\nstatus\nstart\nstatus\n";
  }))
      << control_log() << agent_log();
  EXPECT_EQ(read_file(server() / "policy.json"), "[3]");
}

TEST_F(SyncTest, AgentFollowsTheMainVandrelToTheSecondWhenTheFirstStops) {
  auto first = start_sim();
  const auto second = start_sim();
  const std::uint16_t first_port = first->port();
  name_main(first_port);
  name_vandrels(first_port, second->port());

  SandboxedProcess agent(VANDREL_AGENT_BINARY, tree());
  ASSERT_TRUE(wait_until([&] { return first->output().find("get_patch_unixtime") != std::string::npos; }))
      << agent_log() << first->output();
  EXPECT_EQ(second->output().find("connection"), std::string::npos);  // the second was never asked

  // The second becomes the main vandrel, and the first goes down and comes back answering so.
  name_main(second->port());
  first->stop();
  first = start_sim(first_port);
  ASSERT_TRUE(wait_until([&] { return second->output().find("get_patch_unixtime") != std::string::npos; }))
      << agent_log() << second->output();
  // The model sync was done once in this process: the second is only polled.
  EXPECT_EQ(second->output().find("migrate_formflow"), std::string::npos) << second->output();
  EXPECT_NE(agent_log().find("get main vandrel: {'IP': '127.0.0.1', 'PORT': " + std::to_string(second->port()) + "}"),
            std::string::npos);
}

// The agent killed while it applies a patch: a new process does the model sync again, finds the
// patch still newer than what settings.py records, and applies it whole.
TEST_F(SyncTest, AgentKilledInTheMiddleOfAPatchAppliesItWholeAfterItsRestart) {
  const auto sim = start_main_sim();
  auto agent = std::make_unique<SandboxedProcess>(VANDREL_AGENT_BINARY, tree());
  ASSERT_TRUE(wait_until([&] { return polling(); }))
      << agent_log();

  // The server takes its time to stop, which leaves the agent inside the patch when it is killed.
  const FakeControlProgram slow_to_stop(
      server(), "if [ \"$1\" = stop ] && [ ! -f \"$dir/killed\" ]; then touch \"$dir/stopping\"; sleep 2; fi\n");
  write_file(published() / "patch" / "a.txt", "A");
  write_file(published() / "patch" / "angent_temp.py", "PYTHON_PATH = /bin/sh\necho ran >> /opt/tarvex/server/script-ran\n");
  write_file(published() / "patch_unixtime", "200\n");
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(server() / "stopping"); })) << agent_log();
  EXPECT_EQ(agent->stop(SIGKILL).code, SIGKILL);
  write_file(server() / "killed", "");
  EXPECT_NE(read_file(server() / "tarvex" / "settings.py").find("PATCH_UNIXTIME = 100\n"), std::string::npos);

  agent = std::make_unique<SandboxedProcess>(VANDREL_AGENT_BINARY, tree());
  ASSERT_TRUE(wait_until([&] {
    return read_file(server() / "tarvex" / "settings.py").find("PATCH_UNIXTIME = 200\n") != std::string::npos &&
           std::filesystem::exists(server() / "running");
  })) << control_log() << agent_log();
  EXPECT_EQ(read_file(server() / "a.txt"), "A");
  EXPECT_EQ(read_file(server() / "script-ran"), "ran\n");
  EXPECT_FALSE(std::filesystem::exists(server() / "angent_temp.py"));
  EXPECT_EQ(read_file(server() / "policy.json"), "[1, 2]");
}

// A disk that fills: a small disk of the agent's own under server/data. Neither a model file nor
// a patch file that does not fit is recorded as done or left cut; both are fetched again once
// there is room.
TEST_F(SyncTest, DiskThatFillsRecordsNothingAndLeavesNoCutFileUntilThereIsRoom) {
  constexpr std::size_t kKiB = 1024;
  const std::string model(300 * kKiB, 'm');
  const std::string patch(300 * kKiB, 'p');
  std::filesystem::create_directories(server() / "data");
  write_file(published() / "migrate_formflow" / "data" / "model.bin", model);
  const auto sim = start_main_sim();
  SandboxedProcess agent(VANDREL_AGENT_BINARY, tree(), SmallDisk{"server/data", 1024 * kKiB, 800 * kKiB});
  const auto seen = [&](const char* name) { return agent.seen_path(std::filesystem::path("server/data") / name); };
  const auto log_has = [&](const std::string& text) { return agent_log().find(text) != std::string::npos; };

  ASSERT_TRUE(wait_until([&] {
    return log_has("ERROR    cannot write /opt/tarvex/server/data/model.bin: No space left on device\n");
  })) << agent_log();
  EXPECT_FALSE(std::filesystem::exists(seen("model.bin")));
  EXPECT_EQ(control_log(), "");  // the model sync is still owed: no restart yet

  std::filesystem::remove(seen("filler"));
  ASSERT_TRUE(wait_until([&] { return control_log() == "status\nstart\n"; })) << agent_log();
  EXPECT_EQ(read_file(seen("model.bin")), model);

  // Now a patch that does not fit.
  write_file(seen("filler"), std::string(600 * kKiB, 'f'));
  write_file(published() / "patch" / "data" / "patch.bin", patch);
  write_file(published() / "patch_unixtime", "200\n");
  ASSERT_TRUE(wait_until([&] {
    return log_has("ERROR    cannot write /opt/tarvex/server/data/patch.bin: No space left on device\n");
  })) << agent_log();
  EXPECT_FALSE(std::filesystem::exists(seen("patch.bin")));
  EXPECT_NE(read_file(server() / "tarvex" / "settings.py").find("PATCH_UNIXTIME = 100\n"), std::string::npos);

  std::filesystem::remove(seen("filler"));
  ASSERT_TRUE(wait_until([&] {
    return read_file(server() / "tarvex" / "settings.py").find("PATCH_UNIXTIME = 200\n") != std::string::npos &&
           std::filesystem::exists(server() / "running");
  })) << agent_log();
  EXPECT_EQ(read_file(seen("patch.bin")), patch);
}

// A patch the server cannot start on: rolled back once to the old files, on which it runs, and
// not fetched again while the vandrel offers it; no start retried in a loop.
TEST_F(SyncTest, APatchTheServerCannotStartOnIsRolledBackOnceAndNeverFetchedInALoop) {
  write_file(server() / "app.conf", "old");
  const auto sim = start_main_sim();
  SandboxedProcess agent(VANDREL_AGENT_BINARY, tree());
  ASSERT_TRUE(wait_until([&] { return polling() && std::filesystem::exists(server() / "running"); })) << agent_log();
  write_file(server() / "refuse-start", "PATCH_UNIXTIME = 200\n");
  write_file(published() / "patch" / "app.conf", "breaks the server");
  write_file(published() / "patch" / "added.txt", "new");
  write_file(published() / "patch_unixtime", "200\n");
  const std::string rolled_back = "ERROR    patch 200 was rolled back: its start failed: "
                                  "/opt/tarvex/server/tarvex_server start failed: exit status 1; patch time 100 is back\n";
  ASSERT_TRUE(wait_until([&] { return agent_log().find(rolled_back) != std::string::npos; }))
      << control_log() << agent_log();
  // Ten more polls that offer the patch again: nothing fetched, nothing run.
  const std::size_t polls = sim->count("get_patch_unixtime");
  ASSERT_TRUE(wait_until([&] { return sim->count("get_patch_unixtime") >= polls + 10; })) << sim->output();
  EXPECT_EQ(sim->count("get_file_vandrel 'patch' -> put_file app.conf"), 1u) << sim->output();
  // The first-run start, the start on the patch, then the stop and start of the rollback.
  EXPECT_EQ(control_log(), "status\nstart\nstop\nstatus\nstart\nstop\nstatus\nstart\nstatus\n");
  EXPECT_EQ(read_file(server() / "app.conf"), "old");
  EXPECT_FALSE(std::filesystem::exists(server() / "added.txt"));
  EXPECT_TRUE(std::filesystem::exists(server() / "running"));
  EXPECT_NE(read_file(server() / "tarvex" / "settings.py").find("PATCH_UNIXTIME = 100\n"), std::string::npos);
  const std::string status = read_file(tree() / "VandrelAgent" / "status.json");
  EXPECT_NE(status.find("\"failed_patch_time\": \"200\""), std::string::npos) << status;
  EXPECT_NE(status.find("\"server_held_stopped_for_patch\": false"), std::string::npos) << status;
  EXPECT_NE(status.find("\"patch_phase\": \"idle\""), std::string::npos) << status;
}

// A patch that does not fit on the server's disk: it fails while it is staged, with the server
// running all along, is fetched again once at once and then only after a wait of about 30 s.
TEST_F(SyncTest, APatchThatDoesNotFitFailsBeforeTheStopAndIsNotFetchedInALoop) {
  constexpr std::size_t kMiB = 1024 * 1024;
  std::filesystem::create_directories(server() / "data");
  const auto sim = start_main_sim();
  SandboxedProcess agent(VANDREL_AGENT_BINARY, tree(), SmallDisk{"server/data", 32 * kMiB, kMiB});
  ASSERT_TRUE(wait_until([&] { return polling() && std::filesystem::exists(server() / "running"); })) << agent_log();
  write_file(published() / "patch" / "data" / "big.bin", std::string(48 * kMiB, 'p'));
  write_file(published() / "patch_unixtime", "200\n");
  const std::string fetch = "get_file_vandrel 'patch' -> put_file data/big.bin";
  ASSERT_TRUE(wait_until([&] { return sim->count(fetch) >= 2 && agent_log().find("ERROR") != std::string::npos; }))
      << agent_log();
  // Twenty more polls, twenty seconds: no third fetch within the wait.
  const std::size_t polls = sim->count("get_patch_unixtime");
  ASSERT_TRUE(wait_until([&] { return sim->count("get_patch_unixtime") >= polls + 20; }, 60s)) << sim->output();
  EXPECT_EQ(sim->count(fetch), 2u) << sim->output();
  EXPECT_EQ(control_log(), "status\nstart\n");  // the first-run start only: never stopped for the patch
  EXPECT_TRUE(std::filesystem::exists(server() / "running"));
  EXPECT_NE(agent_log().find("ERROR    cannot write /opt/tarvex/server/data/"), std::string::npos) << agent_log();
  const std::string status = read_file(tree() / "VandrelAgent" / "status.json");
  EXPECT_EQ(status.find("\"next_patch_attempt_at\": null"), std::string::npos) << status;
  // Nothing of the patch on the disk.
  for (const auto& entry : std::filesystem::directory_iterator(agent.seen_path("server/data"))) {
    EXPECT_EQ(entry.path().filename(), "filler");
  }
}

// The agent killed while it stages a large patch file: the target keeps its old content, nothing
// is left beside it but staged files that the patch journal names, and a new process applies the
// patch whole and leaves no trace of the killed one: only the replaced files, kept for an undo.
TEST_F(SyncTest, AgentKilledWhileWritingALargeFileLeavesItWholeAndNothingBeside) {
  write_file(server() / "big.bin", "old content");
  // The vandrel holds the end of the patch: however late the kill comes, the agent is staging.
  const std::filesystem::path hold = dir_.path() / "hold";
  write_file(hold, "patch:done");
  const auto sim = start_main_sim({"--hold-file", hold.string()});
  auto agent = std::make_unique<SandboxedProcess>(VANDREL_AGENT_BINARY, tree());
  ASSERT_TRUE(wait_until([&] { return polling(); }))
      << agent_log();

  // Every name in the server folder before the patch, the control program's own aside.
  const auto names = [&] {
    std::set<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(server())) {
      const std::string name = entry.path().filename().string();
      if (name != "control.log" && name != "running") found.insert(std::filesystem::relative(entry.path(), server()));
    }
    return found;
  };
  const std::set<std::string> names_before = names();
  std::string big(32 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  write_file(published() / "patch" / "big.bin", big);
  write_file(published() / "patch_unixtime", "200\n");

  // The moment the agent holds a new file in the server directory open, it is killed.
  ASSERT_TRUE(agent->wait_for_nameless_file("/opt/tarvex/server/", 30s)) << agent_log();
  EXPECT_EQ(agent->stop(SIGKILL).code, SIGKILL);

  EXPECT_EQ(read_file(server() / "big.bin"), "old content");
  // Beside it only what the journal names: a file the kill cut short left no trace.
  const std::string journal = file_or_empty(tree() / "VandrelAgent" / "patch_state");
  for (const std::string& name : names()) {
    if (names_before.contains(name)) continue;
    EXPECT_TRUE(name.starts_with(".vandrel-agent-") && name.ends_with(".staged")) << name;
    EXPECT_NE(journal.find(name), std::string::npos) << name << " is not in the journal:\n" << journal;
  }

  std::filesystem::remove(hold);
  agent = std::make_unique<SandboxedProcess>(VANDREL_AGENT_BINARY, tree());
  ASSERT_TRUE(wait_until([&] {
    return read_file(server() / "tarvex" / "settings.py").find("PATCH_UNIXTIME = 200\n") != std::string::npos &&
           !std::filesystem::exists(tree() / "VandrelAgent" / "patch_state");
  })) << agent_log();
  EXPECT_EQ(read_file(server() / "big.bin"), big);
  // Beside the old names only the two files the patch replaced, kept for an undo under the names
  // the kept patch's journal gives them.
  const std::string kept_journal = file_or_empty(tree() / "VandrelAgent" / "kept_patch");
  std::multiset<std::string> kept_folders;
  for (const std::string& name : names()) {
    if (names_before.contains(name)) continue;
    const std::filesystem::path path(name);
    EXPECT_TRUE(path.filename().string().starts_with(".vandrel-agent-") && name.ends_with(".kept")) << name;
    EXPECT_NE(kept_journal.find(path.filename().string()), std::string::npos) << name << " is not in the journal";
    kept_folders.insert(path.parent_path().string());
  }
  EXPECT_EQ(kept_folders, (std::multiset<std::string>{"", "tarvex"}));
}

// The agent's peak resident memory, in KiB, as the kernel counts it.
std::size_t peak_resident_kib(pid_t pid) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::stoul(status.substr(at + 6));
}

// Memory never grows with a file: a patch file of a quarter gibibyte passes through the agent
// with its peak resident memory within 16 MiB of what it was before, and arrives whole.
TEST_F(SyncTest, ALargePatchFilePassesThroughWithoutRaisingThePeakMemory) {
  const auto sim = start_main_sim();
  SandboxedProcess agent(VANDREL_AGENT_BINARY, tree());
  ASSERT_TRUE(wait_until([&] { return polling(); }))
      << agent_log();
  const std::size_t before = peak_resident_kib(agent.pid());

  std::string big(256 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  write_file(published() / "patch" / "big.bin", big);
  write_file(published() / "patch_unixtime", "200\n");
  ASSERT_TRUE(wait_until([&] {
    return read_file(server() / "tarvex" / "settings.py").find("PATCH_UNIXTIME = 200\n") != std::string::npos;
  }, 120s)) << agent_log();

  const std::size_t after = peak_resident_kib(agent.pid());
  EXPECT_GT(before, 0u);
  EXPECT_LE(after, before + 16 * 1024) << "peak resident memory before the patch " << before << " KiB, after "
                                       << after << " KiB";
  EXPECT_TRUE(read_file(server() / "big.bin") == big);
}

// Killed while the one-shot script runs: the patch time is recorded, so without the agent's note
// of the completion under way the script would never run again and the server never start. The new
// process runs the script again (a script must bear a second run), removes it and starts the server.
TEST_F(SyncTest, AgentKilledDuringTheOneShotScriptRunsItAgainAndStartsTheServer) {
  const auto sim = start_main_sim();
  auto agent = std::make_unique<SandboxedProcess>(VANDREL_AGENT_BINARY, tree());
  ASSERT_TRUE(wait_until([&] { return polling(); })) << agent_log();

  write_file(published() / "patch" / "angent_temp.py",
             "PYTHON_PATH = /bin/sh\n"
             "echo ran >> /opt/tarvex/server/script-runs\n"
             "[ -e /opt/tarvex/server/killed ] || { touch /opt/tarvex/server/in-script; sleep 2; }\n");
  write_file(published() / "patch_unixtime", "200\n");
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(server() / "in-script"); })) << agent_log();
  EXPECT_EQ(agent->stop(SIGKILL).code, SIGKILL);
  write_file(server() / "killed", "");
  EXPECT_NE(read_file(server() / "tarvex" / "settings.py").find("PATCH_UNIXTIME = 200\n"), std::string::npos);
  const local::PatchJournal journal = local::PatchJournalFile(tree() / "VandrelAgent" / "patch_state").read();
  EXPECT_EQ(journal.phase, local::PatchPhase::completing);
  EXPECT_EQ(journal.script_runs, 1);  // recorded before the run began
  EXPECT_FALSE(journal.script_ran);
  EXPECT_FALSE(std::filesystem::exists(server() / "running"));

  agent = std::make_unique<SandboxedProcess>(VANDREL_AGENT_BINARY, tree());
  ASSERT_TRUE(wait_until([&] {
    return !std::filesystem::exists(server() / "angent_temp.py") && std::filesystem::exists(server() / "running") &&
           !std::filesystem::exists(tree() / "VandrelAgent" / "patch_state");
  })) << control_log() << agent_log();
  EXPECT_EQ(read_file(server() / "script-runs"), "ran\nran\n");
  // The completion came first (a look that found the server stopped, the start it owed, and the
  // look ten seconds later that found the server up), then the new process's own first-run
  // restart, which found the server running.
  EXPECT_TRUE(wait_until([&] {
    return control_log() == "status\nstart\nstop\nstatus\nstatus\nstart\nstatus\nstatus\nstop\nstatus\nstart\nstatus\n";
  })) << control_log();
}

}  // namespace
}  // namespace vandrel::testing
