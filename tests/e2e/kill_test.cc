// The installed binary killed (SIGKILL) at each step of a patch and of the first-run model sync,
// then started again: what is on disk after the kill is whole (settings.py, every placed file old
// or new, no temporary file left), and the new process brings the patch in whole and the server up.

#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "support/agent_site.h"
#include "support/fake_control_program.h"
#include "support/sandbox.h"
#include "support/temp_dir.h"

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
    EXPECT_EQ(agent.stop(SIGKILL).code, SIGKILL);
    write_file(server() / "killed", "");
    std::filesystem::remove(hold_file_);
    std::filesystem::remove(server() / "hold-rename");
    if (point.server_hold != nullptr) std::filesystem::remove(server() / point.server_hold);
  }


  // Nothing the agent writes on the side is left in the server's tree: no file under a name it
  // reserves (new, staged or kept files).
  void expect_no_file_of_the_agents() const {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(server())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".vandrel-agent-")) << entry.path();
    }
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
  expect_no_file_of_the_agents();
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
                         [](const ::testing::TestParamInfo<KillPoint>& step) {
                           std::string name;
                           bool upper = true;
                           for (const char c : std::string_view(step.param.step)) {
                             if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
                               upper = true;
                               continue;
                             }
                             name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
                             upper = false;
                           }
                           return name;
                         });

TEST_F(KillTest, AKillDuringTheFirstRunModelSyncIsFollowedByTheWholeSyncAndTheStart) {
  write_file(hold_file_, "migrate_formflow:forms/order.json");
  const auto sim = start_holding_sim();
  auto agent = std::make_unique<SandboxedProcess>(VANDREL_AGENT_BINARY, tree());
  kill_at(*agent, *sim,
          KillPoint{"during the model sync", nullptr, "migrate_formflow:forms/order.json", nullptr, false, nullptr,
                    false, false, false, false, "", false});
  expect_no_file_of_the_agents();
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
  expect_no_file_of_the_agents();
}

}  // namespace
}  // namespace vandrel::testing
