// The operator's health checks in a patch's verification, on the in-memory rig: a round passes
// on a RUNNING status and every check exiting 0 then; the first check that fails ends the round;
// a window without a passing round rolls the patch back and names the check; the rollback's own
// verification runs them on the old files; names the run-parts convention passes over never run.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "local/health_checks.h"
#include "support/file_records.h"
#include "support/sync_rig.h"
#include "support/tree_snapshot.h"

namespace vandrel::agent {
namespace {

using testing::Answer;
using testing::file_record;
using testing::read_file;
using testing::RigSetup;
using testing::SyncRig;
using testing::write_file;
using CheckEnd = SyncRig::CheckEnd;
using Lines = std::vector<std::string>;

const std::string kOldSettings = "PATCH_UNIXTIME = 1700000000\n";

struct CheckRig : SyncRig {
  CheckRig()
      : SyncRig(RigSetup().settings(kOldSettings).file("server/app/replaced.conf", "old replaced")) {
    agent().first_run = false;
  }
  static std::vector<Answer> patch() {
    return {{"put_patch_unixtime", "1800000000"},
            {"put_file", file_record({"app"}, "replaced.conf", "new replaced")},
            {"put_file_done", "1800000000"}};
  }
  // Whether the server settings hold the patch's time now.
  bool on_patch() const { return read_file(settings_file()).find("1800000000") != std::string::npos; }
  // The runs of the control program and the checks, and the records of the patch's end, in order.
  Lines events() const {
    Lines kept;
    for (const std::string& line : timeline()) {
      if (line.starts_with("control ") || line.starts_with("check ") || line.starts_with("ERROR patch ") ||
          line.starts_with("ERROR health check")) {
        kept.push_back(line);
      }
    }
    return kept;
  }
};

Lines repeated(int times, const Lines& lines) {
  Lines all;
  for (int i = 0; i < times; ++i) all.insert(all.end(), lines.begin(), lines.end());
  return all;
}

Lines joined(std::initializer_list<Lines> parts) {
  Lines all;
  for (const Lines& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

const Lines kStopAndStart = {"control stop", "control status: NOT RUNNING", "control start"};
const Lines kRunning = {"control status: RUNNING"};
const std::string kRolledBack = "ERROR patch 1800000000 was rolled back: ";

TEST(HealthCheckTest, ChecksDecideEachRoundOfTheVerificationAndARolledBackPatchNamesTheOneThatFailed) {
  struct Case {
    const char* name;
    std::function<void(CheckRig&)> checks;
    Lines events;  // from the stop on
    bool kept;
    std::string check_failed;  // what the rollback record names after "rolled back: "
    bool old_files_unhealthy = false;
  };
  const auto failing_on_patch = [](CheckRig& rig, int status, std::string output) {
    return [&rig, status, output](int) { return rig.on_patch() ? CheckEnd{status, output} : CheckEnd{}; };
  };
  const Lines round_a = {"control status: RUNNING", "check 10-a"};
  const Lines round_a_failing = {"control status: RUNNING", "check 10-a",
                                 "ERROR health check 10-a failed: exit status 3 (patch time 1800000000); its output "
                                 "'HTTP 500\\nretry later\\n'"};
  const Case cases[] = {
      {"a check that passes keeps the patch at the first round",
       [](CheckRig& rig) { rig.health_check("10-a"); }, joined({kStopAndStart, round_a}), true, ""},
      {"checks run in bytewise name order, every one each round",
       [](CheckRig& rig) {
         rig.health_check("b");
         rig.health_check("B");
         rig.health_check("10-a");
       },
       joined({kStopAndStart, kRunning, {"check 10-a", "check B", "check b"}}), true, ""},
      {"a check that fails once, then passes: the next round keeps the patch",
       [](CheckRig& rig) { rig.health_check("10-a", [](int run) { return CheckEnd{run == 0 ? 1 : 0, ""}; }); },
       joined({kStopAndStart, kRunning,
               {"check 10-a", "ERROR health check 10-a failed: exit status 1 (patch time 1800000000)"}, round_a}),
       true, ""},
      {"a check that fails on the patch: six rounds, the first failure ends each, the old files pass",
       [&](CheckRig& rig) {
         rig.health_check("10-a", failing_on_patch(rig, 3, "HTTP 500\nretry later\n"));
         rig.health_check("20-b");
       },
       joined({kStopAndStart, repeated(6, round_a_failing), kStopAndStart, round_a, {"check 20-b"},
               {kRolledBack + "health check 10-a failed: exit status 3, first line of its output 'HTTP 500' (no "
                              "round passed within 60 s); patch time 1700000000 is back"}}),
       false, "check_failed"},
      {"a check that hangs is killed after 30 s and fails: two rounds fill the window",
       [](CheckRig& rig) {
         rig.health_check("10-a", [&rig](int) { return rig.on_patch() ? CheckEnd{0, "", true} : CheckEnd{}; });
       },
       joined({kStopAndStart,
               repeated(2, {"control status: RUNNING", "check 10-a",
                            "ERROR health check 10-a failed: killed after 30 s (patch time 1800000000)"}),
               kStopAndStart, round_a,
               {kRolledBack + "health check 10-a failed: killed after 30 s, no output (no round passed within 60 s); "
                              "patch time 1700000000 is back"}}),
       false, "check_failed"},
      {"a check that cannot be started (its interpreter is missing) fails with the reason",
       [](CheckRig& rig) { rig.health_check("10-a", [](int) { return CheckEnd{0, "", false, true}; }); },
       joined({kStopAndStart,
               repeated(6, {"control status: RUNNING", "check 10-a",
                            "ERROR health check 10-a failed: not started: cannot start 10-a: No such file or "
                            "directory (patch time 1800000000)"}),
               kStopAndStart,
               repeated(6, {"control status: RUNNING", "check 10-a",
                            "ERROR health check 10-a failed: not started: cannot start 10-a: No such file or "
                            "directory (patch time 1700000000)"})}),
       false, "check_failed", true},
      {"names and files the run-parts convention passes over never run",
       [](CheckRig& rig) {
         rig.health_check("10-a");
         for (const char* name : {"20-b.dpkg-old", "30-c~", ".40-d", "50 e"}) {
           rig.health_check(name, [](int) { return CheckEnd{1, "must not run"}; });
         }
         rig.health_check("60-f", [](int) { return CheckEnd{1, "must not run"}; });
         std::filesystem::permissions(rig.installation().health_checks_folder() / "60-f",
                                      std::filesystem::perms(0644));
         std::filesystem::create_directory(rig.installation().health_checks_folder() / "70-g");
         std::filesystem::create_symlink(rig.installation().health_checks_folder() / "10-a",
                                         rig.installation().health_checks_folder() / "80-h");
         ASSERT_EQ(::mkfifo((rig.installation().health_checks_folder() / "90-i").c_str(), 0755), 0);
       },
       joined({kStopAndStart, round_a}), true, ""},
      {"a check other accounts may write is not run, and fails",
       [](CheckRig& rig) {
         rig.health_check("10-a", [](int) { return CheckEnd{0, "must not run"}; });
         std::filesystem::permissions(rig.installation().health_checks_folder() / "10-a",
                                      std::filesystem::perms(0757));
       },
       joined({kStopAndStart,
               repeated(6, {"control status: RUNNING",
                            "ERROR health check 10-a failed: not run: other accounts may write it (patch time "
                            "1800000000)"}),
               kStopAndStart,
               repeated(6, {"control status: RUNNING",
                            "ERROR health check 10-a failed: not run: other accounts may write it (patch time "
                            "1700000000)"})}),
       false, "check_failed", true},
      {"a checks folder that is a FIFO fails every round closed",
       [](CheckRig& rig) {
         ASSERT_EQ(::mkfifo(rig.installation().health_checks_folder().c_str(), 0700), 0);
       },
       joined({kStopAndStart, repeated(6, kRunning), kStopAndStart, repeated(6, kRunning)}), false, "check_failed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckRig rig;
    const auto before = testing::tree_contents(rig.server());
    c.checks(rig);
    rig.set_answers({CheckRig::patch()});
    rig.run();
    Lines events = rig.events();
    const auto stop = std::find(events.begin(), events.end(), "control stop");
    ASSERT_NE(stop, events.end());
    Lines from_stop(stop, events.end());
    // The rollback's own record of the old files, when they failed too, is checked apart.
    if (c.old_files_unhealthy) {
      ASSERT_FALSE(from_stop.empty());
      EXPECT_NE(from_stop.back().find("; the server did not come up on the old files either ("), std::string::npos)
          << from_stop.back();
      from_stop.pop_back();
    }
    EXPECT_EQ(from_stop, c.events);
    EXPECT_EQ(rig.agent().state().rollback_unhealthy, c.old_files_unhealthy);
    if (c.kept) {
      EXPECT_EQ(read_file(rig.server() / "app" / "replaced.conf"), "new replaced");
      EXPECT_EQ(rig.agent().patch_unixtime, "1800000000");
      EXPECT_EQ(rig.agent().state().patches_applied, 1u);
      EXPECT_TRUE(rig.agent().state().undo_available);
    } else {
      EXPECT_EQ(testing::tree_contents(rig.server()), before);
      EXPECT_EQ(read_file(rig.settings_file()), kOldSettings);
      EXPECT_EQ(rig.agent().state().failed_patch_time, "1800000000");
      EXPECT_EQ(rig.agent().state().patches_rolled_back.at(c.check_failed), 1u);
      EXPECT_FALSE(rig.agent().state().undo_available);
    }
    EXPECT_EQ(rig.agent().state().patch_phase, "idle");
  }
}

// What a check is given: its own path and nothing else, the server folder to work in, the patch
// time the settings hold then (the patch's, then the old one's in the rollback's rounds), no
// input, a group of its own, 30 s; and the state says how the last one went.
TEST(HealthCheckTest, ACheckRunsInTheServerFolderWithThePatchTimeTheSettingsHoldNoInputAndItsOwnGroup) {
  CheckRig rig;
  rig.health_check("10-a", [&rig](int) { return rig.on_patch() ? CheckEnd{2, "bad\n"} : CheckEnd{0, "fine\n"}; });
  rig.set_answers({CheckRig::patch()});
  rig.run();
  std::vector<local::ProgramRun> checks;
  for (const local::ProgramRun& run : rig.program_runs()) {
    if (run.argv.at(0).find("health_checks") != std::string::npos) checks.push_back(run);
  }
  ASSERT_EQ(checks.size(), 7u);
  for (std::size_t i = 0; i < checks.size(); ++i) {
    const local::ProgramRun& run = checks[i];
    EXPECT_EQ(run.argv, std::vector<std::string>{(rig.installation().health_checks_folder() / "10-a").string()});
    EXPECT_EQ(run.limit, std::chrono::milliseconds(30'000));
    EXPECT_EQ(run.output, local::ChildOutput::capture);
    EXPECT_EQ(run.setup.working_folder, rig.server().string());
    EXPECT_EQ(run.setup.environment,
              std::vector<std::string>{i < 6 ? "VANDREL_PATCH_TIME=1800000000" : "VANDREL_PATCH_TIME=1700000000"});
    EXPECT_TRUE(run.setup.input_from_null);
    EXPECT_TRUE(run.setup.own_process_group);
    EXPECT_EQ(run.setup.output_limit, local::kHealthCheckOutputLimit);
  }
  const AgentState& state = rig.agent().state();
  EXPECT_EQ(state.last_health_check, "10-a");
  EXPECT_TRUE(state.last_health_check_passed);
  EXPECT_EQ(state.last_health_check_result, "exit status 0");
  EXPECT_TRUE(state.last_health_check_at.has_value());
  const Lines log = rig.log_records();
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "INFO health check 10-a passed: exit status 0 (patch time 1700000000); its output 'fine\\n'"),
            log.end());
}

// Checks belong to a patch's verification only: the first run's restart and the polls' recovery
// start of a server a patch left stopped run none.
TEST(HealthCheckTest, NoCheckRunsOutsideAPatchsVerification) {
  SyncRig rig(RigSetup().answers({{
      {"put_model", file_record({"models"}, "a.json", "A")},
      {"put_file_done", ""},
      {"put_model", file_record({"models"}, "p.json", "P")},
      {"put_file_done", ""},
      {"put_patch_unixtime", "1700000000"},
  }}));
  rig.health_check("10-a", [](int) { return CheckEnd{1, "must not run"}; });
  rig.run();
  rig.agent().stopped_for_patch = true;
  rig.set_answers({{{"put_patch_unixtime", "1700000000"}}});
  rig.run();
  for (const std::string& line : rig.timeline()) EXPECT_FALSE(line.starts_with("check ")) << line;
  EXPECT_FALSE(rig.agent().state().last_health_check_at.has_value());
}

}  // namespace
}  // namespace vandrel::agent
