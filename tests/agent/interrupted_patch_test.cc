// A patch that a kill interrupted: the agent notes how far a patch has come, and a new process
// that finds the note finishes the completion, or fetches the patch before it starts the server.

#include <gtest/gtest.h>

#include "local/patch_journal.h"
#include "support/file_records.h"
#include "support/sync_rig.h"
#include "support/temp_dir.h"

namespace vandrel::agent {
namespace {

using testing::Answer;
using testing::file_record;
using testing::read_file;
using testing::RigSetup;
using testing::ServerBehaviour;
using testing::SyncRig;
using namespace testing::sync_lines;

// A one-shot script whose program notes each of its runs beside the script.
std::string noting_script(SyncRig& rig) {
  const auto note_run = [](const std::vector<std::string>& arguments) {
    const std::filesystem::path runs = std::filesystem::path(arguments.back()).parent_path() / "script-runs";
    testing::write_file(runs, (std::filesystem::exists(runs) ? read_file(runs) : "") + "ran\n");
    return 0;
  };
  return "PYTHON_PATH = " + rig.program("noting", note_run).string() + "\n";
}

TEST(InterruptedPatchTest, TheJournalSaysHowFarAPatchHasComeAndGoesWhenItIsDone) {
  SyncRig rig(RigSetup().settings("PATCH_UNIXTIME = 1700000000\n"));
  rig.agent().first_run = false;
  local::PatchPhase at_script = local::PatchPhase::idle;
  const std::filesystem::path oneshot = rig.program("oneshot", [&](const std::vector<std::string>&) {
    at_script = local::PatchJournalFile(rig.patch_journal()).read().phase;
    return 0;
  });
  rig.set_answers({
      {{"put_patch_unixtime", "1800000000"}, {"put_file", file_record({}, "a.txt", "A")}},
      {{"put_patch_unixtime", "1800000000"},
       {"put_file", file_record({}, "angent_temp.py", "PYTHON_PATH = " + oneshot.string() + "\n")},
       {"put_file_done", "1800000000"}},
  });
  rig.run();
  // Ended while staging: the staged file and the journal are gone, and the server never stopped.
  EXPECT_FALSE(std::filesystem::exists(rig.patch_journal()));
  EXPECT_EQ(rig.server_tree(), (Lines{"tarvex/", "tarvex/settings.py"}));

  rig.run();
  // While the script ran, the completion was under way; once the server was up, nothing is.
  EXPECT_EQ(at_script, local::PatchPhase::completing);
  EXPECT_FALSE(std::filesystem::exists(rig.patch_journal()));
}

TEST(InterruptedPatchTest, ACompletionUnderWayIsFinishedBeforeAnythingElse) {
  SyncRig rig(RigSetup()
                  .settings("PATCH_UNIXTIME = 1800000000\n")
                  .file("VandrelAgent/patch_state", "completing\n")
                  .server(ServerBehaviour().down()));
  testing::write_file(rig.server() / "angent_temp.py", noting_script(rig));
  EXPECT_TRUE(rig.agent().patch_unfinished());
  // What a service pass does first: makes sure the server is stopped, runs the script (again, if its
  // run had begun), then the start, and the server watched until it is up.
  rig.agent().resume_patch();

  EXPECT_EQ(rig.timeline(), (Lines{"control status: NOT RUNNING", "noting [$SERVER/angent_temp.py]", "control start",
                                   "sleep 10", "control status: RUNNING"}));
  EXPECT_EQ(read_file(rig.server() / "script-runs"), "ran\n");
  EXPECT_FALSE(std::filesystem::exists(rig.server() / "angent_temp.py"));
  EXPECT_FALSE(std::filesystem::exists(rig.patch_journal()));
  EXPECT_FALSE(rig.agent().patch_unfinished());
}

TEST(InterruptedPatchTest, APatchUnderWayIsFetchedWholeBeforeTheServerRunsAgain) {
  struct Case {
    const char* name;
    std::vector<Answer> after_sets;
    Lines timeline_after_sets;
  };
  const Case cases[] = {
      // Still offered: no restart after the model sets; the patch is fetched, then started.
      {"the patch is still offered",
       {{"put_patch_unixtime", "1800000000"}, {"put_file_done", "1800000000"}},
       {kPollRequest, fetching("put_patch_unixtime"), kFetchRequest, "control stop", "control status: NOT RUNNING",
        "control start", "sleep 10", "control status: RUNNING", "sleep 1", polled("put_file_done"), kPollRequest,
        kEndedWhilePolling}},
      // Withdrawn: the server that the patch had stopped is started by the first poll.
      {"the patch is withdrawn",
       {{"put_patch_unixtime", "1700000000"}},
       {kPollRequest, "control status: NOT RUNNING", "control start", "sleep 1", polled("put_patch_unixtime"),
        kPollRequest, kEndedWhilePolling}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Answer> answers = {{"put_file_done", ""}, {"put_file_done", ""}};
    answers.insert(answers.end(), c.after_sets.begin(), c.after_sets.end());
    SyncRig rig(RigSetup()
                    .file("VandrelAgent/patch_state", "applying\n")
                    .server(ServerBehaviour().down())
                    .answers({answers}));
    rig.run();
    Lines expected = {"request 0: get_file_vandrel \"migrate_formflow\"",
                      "INFO agent send act: get_file_vandrel   ,vandrel return act: put_file_done",
                      "request 0: get_file_vandrel \"migrate_policy\""};
    expected.insert(expected.end(), c.timeline_after_sets.begin(), c.timeline_after_sets.end());
    EXPECT_EQ(rig.timeline(), expected);
    EXPECT_FALSE(rig.agent().first_run);
    EXPECT_FALSE(std::filesystem::exists(rig.patch_journal()));
  }
}

// What the agent removes as its own it knows by the names it reserves: a file of an operator's
// beside settings.py stays, whatever its name looks like.
TEST(InterruptedPatchTest, AStartLeavesAnOperatorsFilesBesideTheSettingsAlone) {
  SyncRig rig(RigSetup().file("server/tarvex/.settings.py.backup", "PATCH_UNIXTIME = 16").file(
      "server/tarvex/.settings.py.Ab12Cd", "PATCH_UNIXTIME = 15"));
  EXPECT_EQ(read_file(rig.settings_file().parent_path() / ".settings.py.backup"), "PATCH_UNIXTIME = 16");
  EXPECT_EQ(read_file(rig.settings_file().parent_path() / ".settings.py.Ab12Cd"), "PATCH_UNIXTIME = 15");
  EXPECT_EQ(read_file(rig.settings_file()), "PATCH_UNIXTIME = 1700000000\n");
}

}  // namespace
}  // namespace vandrel::agent
