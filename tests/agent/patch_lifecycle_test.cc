// A patch as one transaction, as the agent lives it: kept only when the server comes up on it,
// otherwise rolled back to the exact old tree and remembered; attempts that end before their swap
// wait longer from the second; a process started after a kill finishes what the journal says.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "local/patch_journal.h"
#include "local/patch_transaction.h"
#include "support/file_records.h"
#include "support/sync_rig.h"
#include "support/tree_snapshot.h"
#include "support/temp_dir.h"

namespace vandrel::agent {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::file_record;
using testing::read_file;
using testing::RigSetup;
using testing::ServerBehaviour;
using testing::SyncRig;
using testing::write_file;
using namespace testing::sync_lines;

const std::string kOldSettings = "VANDREL_IP = \"127.0.0.1\"\r\nPATCH_UNIXTIME = 1700000000\r\n";

// A rig whose agent has done its model sync, with a tree for a patch to change.
struct PatchRig : SyncRig {
  explicit PatchRig(ServerBehaviour server = {})
      : SyncRig(RigSetup()
                    .settings(kOldSettings)
                    .file("server/app/replaced.conf", "old replaced")
                    .file("server/app/kept.txt", "untouched")
                    .server(std::move(server))) {
    agent().first_run = false;
  }
  // The patch of 1800000000: a replaced file, and a new one in a new folder.
  static std::vector<Answer> patch(std::string_view time = "1800000000") {
    return {{"put_patch_unixtime", std::string(time)},
            {"put_file", file_record({"app"}, "replaced.conf", "new replaced")},
            {"put_file", file_record({"app", "new"}, "added.txt", "added")},
            {"put_file_done", std::string(time)}};
  }
  // The lines of a patch's fetch up to its end.
  static Lines fetched(int connection = 0) {
    const std::string fetch = request(connection, "get_file_vandrel", "patch");
    return {request(connection, "get_patch_unixtime"), fetching("put_patch_unixtime"), fetch, fetching("put_file"),
            fetch, fetching("put_file"), fetch};
  }
};

Lines joined(std::initializer_list<Lines> parts) {
  Lines all;
  for (const Lines& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The lines of the timeline from the `from`th on.
Lines since(const SyncRig& rig, std::size_t from) {
  const Lines all = rig.timeline();
  return Lines(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
}

Lines not_up_for(int looks) {
  Lines lines;
  for (int i = 0; i < looks; ++i) lines.insert(lines.end(), {"sleep 10", "control status: NOT RUNNING"});
  return lines;
}

TEST(PatchLifecycleTest, APatchIsKeptOnlyWhenTheServerComesUpOnIt) {
  const std::string rolled_back_after = "ERROR patch 1800000000 was rolled back: ";
  struct Case {
    const char* name;
    ServerBehaviour server;
    Lines after_fetch;
    bool kept;
  };
  const Case cases[] = {
      {"comes up at once", ServerBehaviour(),
       {"control stop", "control status: NOT RUNNING", "control start", "sleep 10", "control status: RUNNING"}, true},
      {"comes up within the window, at the third look", ServerBehaviour().slow_to_start(2),
       joined({{"control stop", "control status: NOT RUNNING", "control start"}, not_up_for(2),
               {"sleep 10", "control status: RUNNING"}}),
       true},
      {"never comes up on the patch: asked for 60 s, then the old files, which come up",
       ServerBehaviour().down_while_settings_hold("PATCH_UNIXTIME = 1800000000"),
       joined({{"control stop", "control status: NOT RUNNING", "control start"}, not_up_for(6),
               {"control stop", "control status: NOT RUNNING", "control start", "sleep 10", "control status: RUNNING",
                rolled_back_after + "the server did not come up on it within 60 s; patch time 1700000000 is back"}}),
       false},
      {"its start fails: not up at once",
       ServerBehaviour().failing_once("start"),
       {"control stop", "control status: NOT RUNNING", "control start", "control stop", "control status: NOT RUNNING",
        "control start", "sleep 10", "control status: RUNNING",
        rolled_back_after + "its start failed: $SERVER/tarvex_server start failed: exit status 1; patch time "
                            "1700000000 is back"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PatchRig rig(c.server);
    const auto before = testing::tree_contents(rig.server());
    rig.set_answers({PatchRig::patch()});
    rig.run();
    EXPECT_EQ(rig.timeline(), joined({PatchRig::fetched(), c.after_fetch,
                                      {"sleep 1", polled("put_file_done"), kPollRequest, kEndedWhilePolling}}));
    // The fetch's progress lines, gathered to be written together, are in the log before the
    // server is stopped.
    EXPECT_EQ(rig.held_records_at(), Lines{});
    const std::filesystem::path failed = rig.installation().failed_patch_memory();
    if (c.kept) {
      EXPECT_EQ(read_file(rig.server() / "app" / "replaced.conf"), "new replaced");
      EXPECT_EQ(read_file(rig.server() / "app" / "new" / "added.txt"), "added");
      EXPECT_EQ(rig.agent().patch_unixtime, "1800000000");
      EXPECT_EQ(rig.agent().state().patches_applied, 1u);
      EXPECT_FALSE(std::filesystem::exists(failed));
    } else {
      // The old tree byte for byte: the replaced file back, the added one and its folder gone,
      // the settings with their old line ends.
      EXPECT_EQ(testing::tree_contents(rig.server()), before);
      EXPECT_EQ(read_file(rig.settings_file()), kOldSettings);
      EXPECT_EQ(rig.agent().patch_unixtime, "1700000000");
      EXPECT_EQ(rig.agent().state().patches_applied, 0u);
      EXPECT_EQ(rig.agent().state().failed_patch_time, "1800000000");
      EXPECT_EQ(read_file(failed).substr(0, 11), "1800000000\n");
    }
    EXPECT_FALSE(std::filesystem::exists(rig.patch_journal()));
    EXPECT_FALSE(rig.agent().stopped_for_patch);
    EXPECT_EQ(rig.agent().state().patch_phase, "idle");
  }
}

TEST(PatchLifecycleTest, TheServersDowntimeRunsFromTheFirstStopToTheStart) {
  PatchRig rig(ServerBehaviour().slow_to_stop(1));
  rig.set_answers({PatchRig::patch()});
  rig.run();
  // One wait of ten seconds in the stop sequence; the fetch took none of it.
  EXPECT_EQ(rig.agent().state().last_patch_downtime, std::chrono::milliseconds(10'000));
}

TEST(PatchLifecycleTest, ARolledBackPatchIsNotFetchedAgainUntilItsMemoryGoesButAGreaterOneIs) {
  PatchRig rig(ServerBehaviour().down_while_settings_hold("PATCH_UNIXTIME = 1800000000"));
  rig.set_answers({PatchRig::patch(),
                   {{"put_patch_unixtime", "1800000000"}, {"put_patch_unixtime", "1800000000"}},
                   {{"put_patch_unixtime", "1800000000"}},
                   PatchRig::patch("1900000000"),
                   PatchRig::patch("1800000000")});
  rig.run();
  const std::size_t after_rollback = rig.timeline().size();
  // Polls that report it find nothing newer: no fetch, the server runs on the old files.
  rig.run();
  EXPECT_EQ(since(rig, after_rollback),
            (Lines{request(1, "get_patch_unixtime"), "sleep 1", polled("put_patch_unixtime"),
                   request(1, "get_patch_unixtime"), "sleep 1", polled("put_patch_unixtime"),
                   request(1, "get_patch_unixtime"), "ERROR vandrel closed the connection without a reply to get_patch_unixtime"}));
  // A new process remembers it too.
  rig.restart_agent();
  rig.agent().first_run = false;
  EXPECT_EQ(rig.agent().state().failed_patch_time, "1800000000");
  rig.run();
  EXPECT_EQ(rig.timeline().back(), "ERROR vandrel closed the connection without a reply to get_patch_unixtime");
  EXPECT_EQ(rig.agent().patch_unixtime, "1700000000");
  // A greater time is applied as any other (and the server comes up on it).
  rig.run();
  EXPECT_EQ(rig.agent().patch_unixtime, "1900000000");
  // An operator who removes the memory lets the patch be tried again.
  std::filesystem::remove(rig.installation().failed_patch_memory());
  rig.agent().patch_unixtime = "1700000000";
  const std::size_t before_retry = rig.timeline().size();
  rig.run();
  const Lines retry = since(rig, before_retry);
  EXPECT_NE(std::find(retry.begin(), retry.end(), request(4, "get_file_vandrel", "patch")), retry.end());
  EXPECT_EQ(rig.agent().state().failed_patch_time, "1800000000");  // and, down on it again, remembered again
}

TEST(PatchLifecycleTest, AttemptsThatEndBeforeTheirSwapWaitFromTheSecondAndAGreaterTimeDoesNot) {
  const std::vector<Answer> lost = {{"put_patch_unixtime", "1800000000"},
                                    {"put_file", file_record({"app"}, "replaced.conf", "new replaced")}};
  PatchRig rig;
  rig.set_answers({lost, lost, {{"put_patch_unixtime", "1800000000"}}, lost, PatchRig::patch("1900000000")});
  rig.run();  // the first failure: tried again at the next run
  rig.run();  // the second: the next attempt waits 30 s
  ASSERT_TRUE(rig.agent().state().next_patch_attempt.has_value());
  EXPECT_EQ(*rig.agent().state().next_patch_attempt - rig.clock().now(), 30s);
  const std::size_t before = rig.timeline().size();
  rig.run();  // a poll within the wait finds nothing to do
  EXPECT_EQ(since(rig, before),
            (Lines{request(2, "get_patch_unixtime"), "sleep 1", polled("put_patch_unixtime"),
                   request(2, "get_patch_unixtime"), "ERROR vandrel closed the connection without a reply to get_patch_unixtime"}));
  rig.clock().advance(30s);
  rig.run();  // after it: fetched, and lost a third time: the next wait is 60 s
  EXPECT_EQ(*rig.agent().state().next_patch_attempt - rig.clock().now(), 60s);
  rig.run();  // within that wait, a greater time is applied at once
  EXPECT_EQ(rig.agent().patch_unixtime, "1900000000");
  EXPECT_FALSE(rig.agent().state().next_patch_attempt.has_value());
  // The server was never stopped for the attempts that failed: one stop, for the patch applied.
  const Lines timeline = rig.timeline();
  EXPECT_EQ(std::count(timeline.begin(), timeline.end(), "control stop"), 1);
}

TEST(PatchLifecycleTest, AScriptThatCannotBeRemovedRunsOnceAndTheRecoveryStartStillBringsThePatchUp) {
  PatchRig rig;
  int runs = 0;
  const std::filesystem::path swap_into_folder = rig.program("swap", [&runs](const std::vector<std::string>& arguments) {
    ++runs;
    std::filesystem::remove(arguments.at(0));
    std::filesystem::create_directory(arguments.at(0));
    return 0;
  });
  rig.set_answers({{{"put_patch_unixtime", "1800000000"},
                    {"put_file", file_record({}, "angent_temp.py", "PYTHON_PATH = " + swap_into_folder.string() + "\n")},
                    {"put_file_done", "1800000000"}},
                   {{"put_patch_unixtime", "1800000000"}, {"put_patch_unixtime", "1800000000"}}});
  rig.run();
  EXPECT_TRUE(rig.agent().stopped_for_patch);
  EXPECT_EQ(rig.timeline().back(), "ERROR cannot remove $SERVER/angent_temp.py: Is a directory");
  rig.run();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(rig.agent().stopped_for_patch);
  EXPECT_EQ(rig.agent().state().patches_applied, 1u);
  const Lines timeline = rig.timeline();
  const auto second = std::find(timeline.begin(), timeline.end(), request(1, "get_patch_unixtime"));
  ASSERT_NE(second, timeline.end());
  // Its removal is tried once more as the patch is kept: left, it would run at a later patch.
  EXPECT_EQ(Lines(second, second + 7),
            (Lines{request(1, "get_patch_unixtime"), "ERROR cannot remove $SERVER/angent_temp.py: Is a directory",
                   "control start", "sleep 10", "control status: RUNNING",
                   "ERROR cannot remove $SERVER/angent_temp.py: Is a directory", "sleep 1"}));
}

// What a model sync placed is no business of a later patch's: a folder it filled that an operator
// then removed does not hold the patch up.
TEST(PatchLifecycleTest, AFolderTheModelSyncFilledAndAnOperatorRemovedDoesNotHoldUpALaterPatch) {
  SyncRig rig(RigSetup().settings(kOldSettings));
  rig.set_answers({{{"put_file", file_record({"forms"}, "f.json", "{}")},
                    {"put_file_done", ""},
                    {"put_file_done", ""},
                    {"put_patch_unixtime", "1700000000"}},
                   PatchRig::patch()});
  rig.run();
  ASSERT_FALSE(rig.agent().first_run);
  std::filesystem::remove_all(rig.server() / "forms");
  rig.run();
  EXPECT_EQ(rig.agent().patch_unixtime, "1800000000");
  EXPECT_EQ(rig.agent().state().patches_applied, 1u);
  EXPECT_EQ(read_file(rig.server() / "app" / "new" / "added.txt"), "added");
}

// A patch's journal as a kill leaves it, made with the transaction the agent uses, then a new
// agent process on it.
TEST(PatchLifecycleTest, AProcessStartedAfterAKillFinishesWhatTheJournalSays) {
  struct Case {
    const char* name;
    local::PatchPhase phase;  // how far the patch had come
    Lines resumed;            // what the new process does first
    bool kept;
  };
  const Case cases[] = {
      {"staging: the staged files go, the server was never stopped", local::PatchPhase::staging, {}, false},
      {"swapping: the server stopped, unless it is, the swap finished, then the start and the watch",
       local::PatchPhase::swapping,
       {"control status: RUNNING", "control stop", "control status: NOT RUNNING", "control start", "sleep 10",
        "control status: RUNNING"},
       true},
      {"verifying: a server that runs is watched", local::PatchPhase::verifying,
       {"control status: RUNNING", "sleep 10", "control status: RUNNING"}, true},
      {"rolling back: the rollback is finished, the server stopped first when it runs", local::PatchPhase::rolling_back,
       {"control status: RUNNING", "control stop", "control status: NOT RUNNING", "control start", "sleep 10",
        "control status: RUNNING",
        "ERROR patch 1800000000 was rolled back: the server did not come up on it within 60 s; patch time 1700000000 "
        "is back"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PatchRig rig;
    const auto before = testing::tree_contents(rig.server());
    {
      local::PatchJournalFile journal(rig.patch_journal());
      local::PatchJournalFile kept(rig.installation().kept_patch_journal());
      local::PatchTransaction patch(rig.server(), rig.settings_file(), journal, kept);
      patch.begin("1800000000", "1700000000");
      local::FilePlacer::NewFile file = patch.file({"app"}, "replaced.conf");
      file.write("new replaced");
      patch.add(file);
      if (c.phase != local::PatchPhase::staging) patch.seal("1800000000");
      if (c.phase == local::PatchPhase::verifying || c.phase == local::PatchPhase::rolling_back) {
        patch.swap_in();
        patch.mark(local::PatchPhase::verifying);
      }
      if (c.phase == local::PatchPhase::rolling_back) {
        patch.begin_rollback(local::RollbackKind::failed, "the server did not come up on it within 60 s");
      }
    }
    rig.restart_agent();
    EXPECT_TRUE(rig.agent().patch_unfinished());
    rig.agent().resume_patch();
    EXPECT_EQ(rig.timeline(), c.resumed);
    EXPECT_FALSE(rig.agent().patch_unfinished());
    EXPECT_FALSE(std::filesystem::exists(rig.patch_journal()));
    if (c.kept) {
      EXPECT_EQ(read_file(rig.server() / "app" / "replaced.conf"), "new replaced");
      EXPECT_EQ(rig.agent().patch_unixtime, "1800000000");
    } else {
      EXPECT_EQ(testing::tree_contents(rig.server()), before);
      EXPECT_EQ(rig.agent().patch_unixtime, "1700000000");
    }
  }
}

// Each start is recorded before it is made: a kill right after a start finds the patch to be
// watched (and starts the server only if it is down), and the old files of a rollback are started
// with the patch already remembered, so that a kill then never stops a healthy old server again.
TEST(PatchLifecycleTest, EachStartIsJournalledBeforeItIsMade) {
  {
    PatchRig rig;
    rig.set_answers({PatchRig::patch()});
    rig.run();
    EXPECT_EQ(rig.starts(), (Lines{"verifying"}));
  }
  {
    PatchRig rig(ServerBehaviour().down_while_settings_hold("PATCH_UNIXTIME = 1800000000"));
    rig.set_answers({PatchRig::patch()});
    rig.run();
    EXPECT_EQ(rig.starts(), (Lines{"verifying", "rolled back, remembering 1800000000"}));
  }
}

// A power cut while a patch is staged may take the journal's last lines (they are not synced one
// by one) but leave their staged files: the process after it sweeps every name of the agent's own
// from the tree, not only those the journal still lists.
TEST(PatchLifecycleTest, StagedFilesThatAPowerCutTookFromTheJournalAreSwept) {
  PatchRig rig;
  const auto before = testing::tree_contents(rig.server());
  {
    local::PatchJournalFile journal(rig.patch_journal());
    local::PatchJournalFile kept(rig.installation().kept_patch_journal());
    local::PatchTransaction patch(rig.server(), rig.settings_file(), journal, kept);
    patch.begin("1800000000", "1700000000");
    for (const char* name : {"replaced.conf", "kept.txt"}) {
      local::FilePlacer::NewFile file = patch.file({"app"}, name);
      file.write("new");
      patch.add(file);
    }
  }
  // The last file line never reached the disk.
  std::string content = read_file(rig.patch_journal());
  content.erase(content.rfind("file "));
  write_file(rig.patch_journal(), content);
  rig.restart_agent();
  EXPECT_EQ(rig.agent().patch_phase(), local::PatchPhase::staging);
  rig.agent().resume_patch();
  EXPECT_EQ(testing::tree_contents(rig.server()), before);
  EXPECT_FALSE(std::filesystem::exists(rig.patch_journal()));
}

// A memory of rolled-back patches that cannot be read may hold the patch the vandrel offers:
// nothing is fetched until it can be, and that is said once, not at every poll.
TEST(PatchLifecycleTest, AMemoryThatCannotBeReadKeepsEveryPatchOutUntilItIsMended) {
  PatchRig rig;
  std::filesystem::create_directory(rig.installation().failed_patch_memory());
  rig.restart_agent();
  rig.agent().first_run = false;
  std::vector<Answer> polls(5, Answer("put_patch_unixtime", "1800000000"));
  rig.set_answers({polls, PatchRig::patch()});
  rig.run();
  const Lines first = rig.timeline();
  EXPECT_EQ(std::count(first.begin(), first.end(), kFetchRequest), 0);
  EXPECT_EQ(std::count_if(first.begin(), first.end(),
                          [](const std::string& line) {
                            return line.starts_with("ERROR cannot read ") &&
                                   line.ends_with("not a regular file; no patch is applied until it can be read");
                          }),
            1);
  // Mended: the next poll fetches the patch.
  std::filesystem::remove(rig.installation().failed_patch_memory());
  rig.run();
  EXPECT_EQ(rig.agent().patch_unixtime, "1800000000");
}

// A rollback that a kill cut short and whose first resume failed (the stop failed): the first
// run's model sync goes on, but its restart waits until the rollback is done, so that the server
// is never started on a half rolled-back tree.
TEST(PatchLifecycleTest, TheFirstRunsRestartWaitsForAPatchStillToBeFinished) {
  PatchRig rig(ServerBehaviour().failing_once("stop"));
  {
    local::PatchJournalFile journal(rig.patch_journal());
    local::PatchJournalFile kept(rig.installation().kept_patch_journal());
    local::PatchTransaction patch(rig.server(), rig.settings_file(), journal, kept);
    patch.begin("1800000000", "1700000000");
    local::FilePlacer::NewFile file = patch.file({"app"}, "replaced.conf");
    file.write("new replaced");
    patch.add(file);
    patch.seal("1800000000");
    patch.swap_in();
    patch.begin_rollback(local::RollbackKind::failed, "the server did not come up on it within 60 s");
  }
  rig.restart_agent();
  EXPECT_THROW(rig.agent().resume_patch(), std::runtime_error);
  std::vector<Answer> answers = {{"put_file_done", ""}, {"put_file_done", ""}};
  for (int poll = 0; poll < 32; ++poll) answers.push_back({"put_patch_unixtime", "1700000000"});
  rig.set_answers({answers});
  rig.run();
  const Lines timeline = rig.timeline();
  const auto rolled_back = std::find_if(timeline.begin(), timeline.end(), [](const std::string& line) {
    return line.starts_with("ERROR patch 1800000000 was rolled back");
  });
  ASSERT_NE(rolled_back, timeline.end());
  // The only start before the rollback's end is the rollback's own, after its stop.
  const Lines before(timeline.begin(), rolled_back);
  EXPECT_EQ(std::count(before.begin(), before.end(), "control start"), 1);
  EXPECT_EQ(std::count(before.begin(), before.end(), "control stop"), 2);  // the failed one, then the one that held
  // Then the first run's restart.
  const Lines after(rolled_back + 1, timeline.end());
  EXPECT_EQ(std::count(after.begin(), after.end(), "control start"), 1);
  EXPECT_FALSE(rig.agent().first_run);
  EXPECT_EQ(read_file(rig.server() / "app" / "replaced.conf"), "old replaced");
}

TEST(PatchLifecycleTest, AJournalThatCannotBeReadIsSaidAndTakenForNoPatchUnderWay) {
  PatchRig rig;
  write_file(rig.patch_journal(), "something else\n");
  rig.restart_agent();
  EXPECT_FALSE(rig.agent().patch_unfinished());
  EXPECT_EQ(rig.agent().patch_phase(), local::PatchPhase::idle);
  // The first pass says it; the first-run restart is not left out for it.
  rig.agent().run = true;
  rig.agent().service_pass();
  const Lines records = rig.log_records();
  ASSERT_FALSE(records.empty());
  EXPECT_TRUE(records.front().starts_with("ERROR patch journal " + rig.patch_journal().string() +
                                          " is not one the agent writes (no heading); taken for no patch under way"))
      << records.front();
}

}  // namespace
}  // namespace vandrel::agent
