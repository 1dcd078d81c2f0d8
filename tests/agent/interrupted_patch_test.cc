// A patch that a kill interrupted: the agent notes how far a patch has come, and a new process
// that finds the note finishes the completion, or fetches the patch before it starts the server.

#include <gtest/gtest.h>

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

TEST(InterruptedPatchTest, TheRecordSaysHowFarAPatchHasComeAndGoesWhenItIsDone) {
  SyncRig rig(RigSetup().settings("PATCH_UNIXTIME = 1700000000\n"));
  rig.agent().first_run = false;
  std::string record_at_script;
  const std::filesystem::path oneshot = rig.program("oneshot", [&](const std::vector<std::string>&) {
    record_at_script = read_file(rig.patch_record());
    return 0;
  });
  rig.set_answers({
      {{"put_patch_unixtime", "1800000000"}, {"put_file", file_record({}, "a.txt", "A")}},
      {{"put_patch_unixtime", "1800000000"},
       {"put_file", file_record({}, "angent_temp.py", "PYTHON_PATH = " + oneshot.string() + "\n")},
       {"put_file_done", "1800000000"}},
  });
  rig.run();
  // Ended while fetching: the patch is under way, and the server stopped for it.
  EXPECT_EQ(read_file(rig.patch_record()), "applying\n");

  rig.run();
  // While the script ran, the completion was under way; once the server started, nothing is.
  EXPECT_EQ(record_at_script, "completing\n");
  EXPECT_FALSE(std::filesystem::exists(rig.patch_record()));
}

TEST(InterruptedPatchTest, ACompletionUnderWayIsFinishedBeforeAnythingElse) {
  SyncRig rig(RigSetup()
                  .settings("PATCH_UNIXTIME = 1800000000\n")
                  .file("VandrelAgent/patch_state", "completing\n")
                  .server(ServerBehaviour().down()));
  testing::write_file(rig.server() / "angent_temp.py", noting_script(rig));
  EXPECT_TRUE(rig.agent().completion_owed());
  // What a service pass does first: the script (run again, if its run had begun), then the start.
  rig.agent().finish_interrupted_patch();

  EXPECT_EQ(rig.timeline(), (Lines{"noting [$SERVER/angent_temp.py]", "control start"}));
  EXPECT_EQ(read_file(rig.server() / "script-runs"), "ran\n");
  EXPECT_FALSE(std::filesystem::exists(rig.server() / "angent_temp.py"));
  EXPECT_FALSE(std::filesystem::exists(rig.patch_record()));
  EXPECT_FALSE(rig.agent().completion_owed());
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
       {kPollRequest, "control stop", "control status: NOT RUNNING", fetching("put_patch_unixtime"), kFetchRequest,
        "control start", "sleep 1", polled("put_file_done"), kPollRequest, kEndedWhilePolling}},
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
    EXPECT_FALSE(std::filesystem::exists(rig.patch_record()));
  }
}

TEST(InterruptedPatchTest, AStartRemovesWhatAKilledSettingsRewriteLeftBehind) {
  SyncRig rig(RigSetup().file("server/tarvex/.settings.py.Ab12Cd", "PATCH_UNIXTIME = 18"));
  EXPECT_FALSE(std::filesystem::exists(rig.settings_file().parent_path() / ".settings.py.Ab12Cd"));
  EXPECT_EQ(read_file(rig.settings_file()), "PATCH_UNIXTIME = 1700000000\n");
}

}  // namespace
}  // namespace vandrel::agent
