// The installed binary killed (SIGKILL) at each step of a patch, of an operator's undo of a kept
// patch and of the first-run model sync, then started again: what is on disk after the kill is
// whole (settings.py, every placed file old or new, no temporary file left), and the new process
// brings the patch in whole (or the old tree back, and answers the operator) and the server up.

#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/agent_site.h"
#include "support/fake_control_program.h"
#include "support/sandbox.h"
#include "support/sandboxed_command.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"
#include "support/undo_scene.h"

namespace vandrel::testing {
namespace {

using namespace std::chrono_literals;

// The one-shot script's interpreter: the same hold ("hold-script") before the script begins.
constexpr char kHoldingInterpreter[] = R"(#!/bin/sh
dir=/opt/tarvex/server
if [ -e "$dir/hold-script" ]; then
  touch "$dir/held"
  while [ -e "$dir/hold-script" ]; do sleep 0.05; done
  [ -e "$dir/killed" ] && exit 0
fi
exec /bin/sh "$@"
)";

// Counts its runs; holds in its middle while "hold-body" exists.
constexpr char kScript[] = R"(PYTHON_PATH = /opt/tarvex/server/interpreter
dir=/opt/tarvex/server
echo ran >> "$dir/script-runs"
if [ -e "$dir/hold-body" ]; then
  touch "$dir/held"
  while [ -e "$dir/hold-body" ]; do sleep 0.05; done
  [ -e "$dir/killed" ] && exit 0
fi
)";

// Where the agent is caught: a hold of the control program, the interpreter or the script (the
// file to make in the server folder), a hold of the vandrel before a reply ("SET:PATH" or
// "SET:done"), a hold of a rename (see rename_hold.cc), the moment it writes the large patch file,
// or the moment the control program's log ends with a text (the agent is then waiting for the
// server to come up).
struct KillPoint {
  const char* step;
  const char* server_hold;  // file in the server folder, or nullptr
  const char* sim_hold;     // point of the vandrel, or nullptr
  const char* rename_hold;  // the rename to hold, or nullptr
  bool in_large_file;
  const char* control_tail;  // the end of the control log to wait for, or nullptr
  bool server_stopped;       // whether the server was stopped when the kill came
  bool time_recorded;        // whether settings.py holds the new patch time when the kill comes
  bool amid_renames;         // whether the kill came while files were being renamed (each old or new)
  bool rolled_back;          // whether the server cannot start on the patch, which is rolled back
  const char* script_runs;   // what the script's runs leave in the end
  bool script_cut;           // whether the kill cut a run of the script short (said when it runs again)
};

// Shown by its step in the test's listing.
void PrintTo(const KillPoint& point, std::ostream* out) { *out << point.step; }

// A step as a test's name: each word capitalized, the rest left out.
std::string test_name(std::string_view step) {
  std::string name;
  bool upper = true;
  for (const char c : step) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
      upper = true;
      continue;
    }
    name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return name;
}

const KillPoint kPatchSteps[] = {
    // While the files are staged the server runs on, and nothing of the patch is in place.
    {"while staging, between files", nullptr, "patch:b.txt", nullptr, false, nullptr, false, false, false, false,
     "ran\n", false},
    // The vandrel holds the end of the patch, so that a kill that comes a little late still finds
    // the agent staging.
    {"while staging, in the middle of a large file", nullptr, "patch:done", nullptr, true, nullptr, false, false,
     false, false, "ran\n", false},
    {"with every file staged, before the end of the patch", nullptr, "patch:done", nullptr, false, nullptr, false,
     false, false, false, "ran\n", false},
    // Sealed: the server stopped for the swap.
    {"in the stop for the swap", "hold-status", nullptr, nullptr, false, nullptr, true, false, false, false, "ran\n",
     false},
    {"in the swap, between two renames", nullptr, nullptr, ".staged b.txt", false, nullptr, true, false, true, false,
     "ran\n", false},
    {"swapped in, before the script", "hold-script", nullptr, nullptr, false, nullptr, true, true, false, false,
     "ran\n", true},
    {"during the script", "hold-body", nullptr, nullptr, false, nullptr, true, true, false, false, "ran\nran\n", true},
    {"before the start", "hold-start", nullptr, nullptr, false, nullptr, true, true, false, false, "ran\n", false},
    {"while waiting for the server to come up", nullptr, nullptr, nullptr, false, "stop\nstatus\nstart\n", false,
     true, false, false, "ran\n", false},
    // The start on the patch fails: the old files are being put back, the settings first.
    {"in the rollback, between two renames", nullptr, nullptr, ".kept b.txt", false, nullptr, true, false, true, true,
     "ran\n", false},
};

class KillTest : public AgentSite {
 protected:
  void SetUp() override {
    AgentSite::SetUp();
    if (IsSkipped()) return;
    // Its holds ("hold-status", "hold-start") catch the agent in the control program.
    const FakeControlProgram control(server());
    write_executable(server() / "interpreter", kHoldingInterpreter);
    hold_file_ = dir_.path() / "hold";
  }

  static void write_executable(const std::filesystem::path& path, std::string_view content) {
    write_file(path, content);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  std::unique_ptr<SimProcess> start_holding_sim() { return start_main_sim({"--hold-file", hold_file_.string()}); }

  // The environment that lets a test hold the agent before a rename (see rename_hold.cc); a
  // sanitized agent is told that its runtime need not come first.
  static std::vector<std::string> holding_renames() {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {std::string("LD_PRELOAD=") + VANDREL_RENAME_HOLD,
            std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                "verify_asan_link_order=0"};
  }

  // Waits for the agent to reach `point`, kills it there and releases every hold.
  void kill_at(SandboxedProcess& agent, const SimProcess& sim, const KillPoint& point) {
    if (point.control_tail != nullptr) {
      // The run notes its action as it begins: the start is over once the server runs.
      ASSERT_TRUE(wait_until([&] {
        return control_log().ends_with(point.control_tail) && std::filesystem::exists(server() / "running");
      })) << control_log() << agent_log();
    } else if (point.in_large_file) {
      ASSERT_TRUE(agent.wait_for_nameless_file("/opt/tarvex/server/", 30s)) << agent_log();
    } else if (point.sim_hold != nullptr) {
      ASSERT_TRUE(wait_until([&] { return sim.count("holding before") > 0; })) << sim.output() << agent_log();
    } else {
      ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(server() / "held"); }))
          << control_log() << agent_log();
    }
    kill_and_release(agent, point.server_hold);
  }

  // Kills the agent where it is held and releases every hold: the vandrel's, a rename's and
  // `server_hold` (a file in the server folder) when given. The held run of a program then ends
  // at once, having done nothing.
  void kill_and_release(SandboxedProcess& agent, const char* server_hold) {
    EXPECT_EQ(agent.stop(SIGKILL).code, SIGKILL);
    write_file(server() / "killed", "");
    std::filesystem::remove(hold_file_);
    std::filesystem::remove(server() / "hold-rename");
    if (server_hold != nullptr) std::filesystem::remove(server() / server_hold);
  }


  // What the agent holds in the server's tree under names it reserves: a kept file (of the kept
  // patch, for an undo) as its folder below the server, "*.kept" and its content; any other name
  // of its own (a new or staged file left behind) as it is.
  std::multiset<std::string> files_of_the_agents() const {
    std::multiset<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(server())) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with(".vandrel-agent-")) continue;
      const std::string folder = std::filesystem::relative(entry.path().parent_path(), server()).string();
      found.insert(name.ends_with(".kept") ? (folder == "." ? "" : folder + "/") + "*.kept " + read_file(entry.path())
                                           : entry.path().string());
    }
    return found;
  }

  // The file holds exactly one of the two contents (nullopt: is missing).
  static void expect_one_of(const std::filesystem::path& path, const std::optional<std::string>& before,
                            const std::string& after) {
    if (!std::filesystem::exists(path)) {
      EXPECT_FALSE(before.has_value()) << path << " is missing";
      return;
    }
    const std::string content = read_file(path);
    EXPECT_TRUE(content == after || (before && content == *before))
        << path << ": " << content.size() << " bytes, neither the old content nor the new";
  }

  std::filesystem::path hold_file_;
};

// Each step of a patch on its own test, since each takes a server's start and watch or two.
class PatchKillTest : public KillTest, public ::testing::WithParamInterface<KillPoint> {};

TEST_P(PatchKillTest, LeavesWholeFilesAndTheNextProcessCompletesThePatch) {
  const KillPoint& point = GetParam();
  std::string big(32 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  const std::string settings_before = "PATCH_UNIXTIME = 100\n";

  // The old files, nothing published yet.
  write_file(published() / "patch_unixtime", "100\n");
  write_file(server() / "a.txt", "old a");
  write_file(server() / "b.txt", "old b");
  write_file(server() / "big.bin", "old big");
  const auto sim = start_holding_sim();
  const std::string settings_start = read_file(settings_file());
  const std::string settings_after = settings_start.substr(0, settings_start.find(settings_before)) +
                                     "PATCH_UNIXTIME = 200\n";

  auto agent = std::make_unique<SandboxedProcess>(VANDREL_AGENT_BINARY, tree(), std::nullopt, holding_renames());
  ASSERT_TRUE(wait_until([&] { return polling() && std::filesystem::exists(server() / "running"); }))
      << agent_log();
  if (point.server_hold != nullptr) write_file(server() / point.server_hold, "");
  if (point.rename_hold != nullptr) write_file(server() / "hold-rename", point.rename_hold);
  if (point.rolled_back) write_file(server() / "refuse-start", "PATCH_UNIXTIME = 200\n");
  if (point.sim_hold != nullptr) write_file(hold_file_, point.sim_hold);
  write_file(published() / "patch" / "a.txt", "new a");
  write_file(published() / "patch" / "angent_temp.py", kScript);
  write_file(published() / "patch" / "b.txt", "new b");
  write_file(published() / "patch" / "big.bin", big);
  write_file(published() / "patch_unixtime", "200\n");

  kill_at(*agent, *sim, point);
  // What the kill left: every file whole, old or new, and all of them old until the swap.
  EXPECT_EQ(read_file(settings_file()), point.time_recorded ? settings_after : settings_start);
  EXPECT_EQ(std::filesystem::exists(server() / "running"), !point.server_stopped);
  if (point.amid_renames) {
    expect_one_of(server() / "a.txt", "old a", "new a");
    expect_one_of(server() / "b.txt", "old b", "new b");
    expect_one_of(server() / "big.bin", "old big", big);
  } else {
    EXPECT_EQ(read_file(server() / "a.txt"), point.time_recorded ? "new a" : "old a");
    EXPECT_EQ(read_file(server() / "b.txt"), point.time_recorded ? "new b" : "old b");
    EXPECT_TRUE(read_file(server() / "big.bin") == (point.time_recorded ? big : "old big"));
  }

  agent = std::make_unique<SandboxedProcess>(VANDREL_AGENT_BINARY, tree());
  const std::string settings_end = point.rolled_back ? settings_start : settings_after;
  const std::filesystem::path journal = tree() / "VandrelAgent" / "patch_state";
  const std::filesystem::path failed = tree() / "VandrelAgent" / "failed_patch";
  ASSERT_TRUE(wait_until([&] {
    return read_file(settings_file()) == settings_end && std::filesystem::exists(server() / "running") &&
           !std::filesystem::exists(server() / "angent_temp.py") && !std::filesystem::exists(journal) &&
           std::filesystem::exists(failed) == point.rolled_back &&
           (!point.rolled_back || agent_log().find("] ERROR    patch 200 was rolled back: ") != std::string::npos);
  })) << control_log() << agent_log();
  EXPECT_EQ(read_file(server() / "a.txt"), point.rolled_back ? "old a" : "new a");
  EXPECT_EQ(read_file(server() / "b.txt"), point.rolled_back ? "old b" : "new b");
  EXPECT_TRUE(read_file(server() / "big.bin") == (point.rolled_back ? "old big" : big));
  EXPECT_EQ(file_or_empty(server() / "script-runs"), point.script_runs);
  // Nothing else of the agent's: the files the patch replaced stay for an undo once it is kept.
  const std::multiset<std::string> kept =
      point.rolled_back ? std::multiset<std::string>{}
                        : std::multiset<std::string>{"*.kept old a", "*.kept old b", "*.kept old big",
                                                     "tarvex/*.kept " + settings_start};
  EXPECT_EQ(files_of_the_agents(), kept);
  if (point.rolled_back) {
    EXPECT_EQ(read_file(failed).substr(0, 4), "200\n");
    EXPECT_NE(agent_log().find("] ERROR    patch 200 was rolled back: its start failed: "), std::string::npos)
        << agent_log();
  } else if (point.script_cut) {
    // The run the kill cut short is said, once, and nothing else is.
    const std::string cut = "ERROR    the run of the one-shot script of patch 200 was cut short when the agent's "
                            "process ended; it runs once more";
    const std::string log = agent_log();
    EXPECT_NE(log.find(cut), std::string::npos) << log;
    EXPECT_EQ(log.find("ERROR", log.find(cut) + cut.size()), std::string::npos) << log;
    EXPECT_EQ(log.find("ERROR"), log.find(cut)) << log;
  } else {
    EXPECT_EQ(agent_log().find("ERROR"), std::string::npos) << agent_log();
  }
  agent->stop(SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(EveryStep, PatchKillTest, ::testing::ValuesIn(kPatchSteps),
                         [](const ::testing::TestParamInfo<KillPoint>& step) { return test_name(step.param.step); });

// Where an operator's undo of a kept patch is caught: a hold of the control program or of the
// health check (the file to make in the server folder), or of the rename that puts a kept file
// back, made with the request, or once the control program's runs since the request are
// `after_runs` (when the held action ran before in the undo).
struct UndoKillPoint {
  const char* step;
  const char* server_hold;  // file in the server folder, or nullptr
  const char* rename_hold;  // the rename to hold, or nullptr
  const char* after_runs;   // the runs after which the hold is made, or nullptr: with the request
  bool server_running;      // whether the server runs when the kill comes
  bool settings_old;        // whether settings.py is the old one again when the kill comes
  bool amid_renames;        // whether the kill came while files were put back (each old or new)
  bool remembered;          // whether failed_patch remembers the undone patch when the kill comes
};

void PrintTo(const UndoKillPoint& point, std::ostream* out) { *out << point.step; }

const UndoKillPoint kUndoSteps[] = {
    {"in the undo's stop", "hold-stop", nullptr, nullptr, true, false, false, false},
    {"stopped, before anything is put back", "hold-status", nullptr, nullptr, false, false, false, false},
    // The settings file goes back first.
    {"while the old files go back, between two renames", nullptr, ".kept app.js", nullptr, false, true, true, false},
    {"in the start on the old files", "hold-start", nullptr, nullptr, false, true, false, true},
    {"in the verification's status", "hold-status", nullptr, "stop\nstatus\nstart\n", true, true, false, true},
    {"in the verification's health check", "hold-check", nullptr, nullptr, true, true, false, true},
};

constexpr char kUndoneAnswer[] =
    "patch 1800000000 was undone by the operator: patch time 100 is back; the server runs on it";

class UndoKillTest : public KillTest, public ::testing::WithParamInterface<UndoKillPoint> {
 protected:
  void SetUp() override {
    KillTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(lay_varied_server_tree(server()));
    ASSERT_NO_FATAL_FAILURE(install_front_page_check(tree()));
  }
};

TEST_P(UndoKillTest, TheNextProcessFinishesTheUndoAndAnswersTheCommandThatWaits) {
  const UndoKillPoint& point = GetParam();
  const std::filesystem::path agent_dir = tree() / "VandrelAgent";
  const auto sim = start_main_sim();
  auto agent = std::make_unique<SandboxedProcess>(VANDREL_AGENT_BINARY, tree(), std::nullopt, holding_renames());
  ASSERT_TRUE(wait_until([&] { return polling() && std::filesystem::exists(server() / "running"); })) << agent_log();
  // The server's state aside: it is said on its own.
  const auto without_running = [this] {
    auto contents = server_contents(server());
    contents.erase("running");
    return contents;
  };
  const auto before = without_running();
  const auto links_before = hard_link_groups(server());
  const std::string settings_before = read_file(settings_file());

  publish_patch_over_varied_tree(published(), "1800000000");
  ASSERT_TRUE(wait_until([&] {
    return read_file(settings_file()).find("PATCH_UNIXTIME = 1800000000\n") != std::string::npos &&
           std::filesystem::exists(agent_dir / "kept_patch") && !std::filesystem::exists(agent_dir / "patch_state");
  })) << control_log() << agent_log();
  const auto patched = without_running();
  const std::string settings_patched = read_file(settings_file());
  const std::size_t runs_before_undo = control_log().size();

  if (point.server_hold != nullptr && point.after_runs == nullptr) write_file(server() / point.server_hold, "");
  if (point.rename_hold != nullptr) write_file(server() / "hold-rename", point.rename_hold);
  BackgroundCommand rollback(VANDREL_AGENT_BINARY, tree(), {"--rollback"});
  if (point.after_runs != nullptr) {
    ASSERT_TRUE(wait_until([&] { return control_log().substr(runs_before_undo) == point.after_runs; }))
        << control_log() << agent_log();
    write_file(server() / point.server_hold, "");
  }
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(server() / "held"); }))
      << control_log() << agent_log();
  kill_and_release(*agent, point.server_hold);

  // What the kill left: the patch's tree or the old one, or amid the renames each file one of them.
  EXPECT_EQ(std::filesystem::exists(server() / "running"), point.server_running);
  EXPECT_EQ(read_file(settings_file()), point.settings_old ? settings_before : settings_patched);
  EXPECT_EQ(std::filesystem::exists(agent_dir / "failed_patch"), point.remembered);
  const auto left = without_running();
  if (point.amid_renames) {
    for (const auto& [path, shown] : left) {
      if (path.find(".vandrel-agent-") != std::string::npos) continue;
      const auto old = before.find(path);
      const auto patch = patched.find(path);
      EXPECT_TRUE((old != before.end() && shown == old->second) || (patch != patched.end() && shown == patch->second))
          << path << ": " << shown;
    }
  } else {
    EXPECT_EQ(left, point.settings_old ? before : patched);
  }
  // The request was taken: the command waits on while no agent runs, past its look at the lock
  // (once a second).
  EXPECT_FALSE(rollback.wait_for(1500ms).has_value()) << rollback.standard_output();

  const std::size_t checks_before_restart = check_runs(tree()).size();
  agent = std::make_unique<SandboxedProcess>(VANDREL_AGENT_BINARY, tree());
  const std::optional<CommandResult> answered = rollback.wait_for(40s);
  ASSERT_TRUE(answered.has_value()) << control_log() << agent_log();
  EXPECT_TRUE(answered->status.exited);
  EXPECT_EQ(answered->status.code, 0);
  EXPECT_TRUE(answered->standard_output.ends_with(std::string("poll\n") + kUndoneAnswer + "\n"))
      << answered->standard_output;
  ASSERT_TRUE(wait_until([&] {
    return !std::filesystem::exists(agent_dir / "patch_state") && std::filesystem::exists(server() / "running");
  })) << control_log() << agent_log();
  EXPECT_EQ(without_running(), before);
  EXPECT_EQ(hard_link_groups(server()), links_before);
  EXPECT_EQ(read_file(settings_file()), settings_before);
  EXPECT_EQ(file_or_empty(agent_dir / "failed_patch"), "1800000000\nundone by the operator\n");
  EXPECT_FALSE(std::filesystem::exists(agent_dir / "kept_patch"));
  EXPECT_EQ(tree_contents(agent_dir / "requests"), (std::map<std::string, std::string>{}));
  // Verified on the old time, with the check, by the process that finished it.
  EXPECT_NE(check_runs(tree()).substr(checks_before_restart).find("100\n"), std::string::npos) << check_runs(tree());
  EXPECT_EQ(agent_log().find("ERROR"), std::string::npos) << agent_log();
  agent->stop(SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(EveryStep, UndoKillTest, ::testing::ValuesIn(kUndoSteps),
                         [](const ::testing::TestParamInfo<UndoKillPoint>& step) {
                           return test_name(step.param.step);
                         });

TEST_F(KillTest, AKillDuringTheFirstRunModelSyncIsFollowedByTheWholeSyncAndTheStart) {
  write_file(hold_file_, "migrate_formflow:forms/order.json");
  const auto sim = start_holding_sim();
  auto agent = std::make_unique<SandboxedProcess>(VANDREL_AGENT_BINARY, tree());
  kill_at(*agent, *sim,
          KillPoint{"during the model sync", nullptr, "migrate_formflow:forms/order.json", nullptr, false, nullptr,
                    false, false, false, false, "", false});
  EXPECT_EQ(files_of_the_agents(), std::multiset<std::string>{});
  expect_one_of(server() / "forms" / "deep" / "x.json", std::nullopt, "{}");
  EXPECT_FALSE(std::filesystem::exists(server() / "forms" / "order.json"));
  EXPECT_FALSE(std::filesystem::exists(server() / "running"));

  agent = std::make_unique<SandboxedProcess>(VANDREL_AGENT_BINARY, tree());
  ASSERT_TRUE(wait_until([&] { return polling() && std::filesystem::exists(server() / "running"); }))
      << control_log() << agent_log();
  EXPECT_EQ(read_file(server() / "forms" / "order.json"), "{\"form\": 1}");
  EXPECT_EQ(read_file(server() / "forms" / "deep" / "x.json"), "{}");
  EXPECT_EQ(read_file(server() / "policy.json"), "[1, 2]");
  EXPECT_EQ(read_file(settings_file()).find("PATCH_UNIXTIME = 100\n") != std::string::npos, true);
  EXPECT_EQ(files_of_the_agents(), std::multiset<std::string>{});
}

}  // namespace
}  // namespace vandrel::testing
