// The operator's undo on the in-memory rig: a request left as the command leaves it is taken at
// the next poll, the kept patch rolled back to the exact old tree and verified with the checks,
// remembered as failed (its offer not fetched again, a newer one applied), and answered; refused,
// with nothing changed, while a patch is under way, when nothing is kept, after a rollback, or
// when the kept files are not all there; a request another account made is ignored.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/check.h"
#include "agent/operator_commands.h"
#include "local/agent_lock.h"
#include "local/operator_requests.h"
#include "local/patch_journal.h"
#include "local/patch_transaction.h"
#include "support/file_records.h"
#include "support/sync_rig.h"
#include "support/tree_snapshot.h"

namespace vandrel::agent {
namespace {

using testing::Answer;
using testing::file_record;
using testing::read_file;
using testing::RigSetup;
using testing::ServerBehaviour;
using testing::SyncRig;
using Lines = std::vector<std::string>;

const std::string kOldSettings = "VANDREL_IP = \"127.0.0.1\"\r\nPATCH_UNIXTIME = 1700000000\r\n";

struct UndoRig : SyncRig {
  explicit UndoRig(ServerBehaviour server = {})
      : SyncRig(RigSetup()
                    .settings(kOldSettings)
                    .file("server/app/replaced.conf", "old replaced")
                    .file("server/app/kept.txt", "untouched")
                    .server(std::move(server))) {
    agent().first_run = false;
  }
  static std::vector<Answer> patch(std::string_view time) {
    return {{"put_patch_unixtime", std::string(time)},
            {"put_file", file_record({"app"}, "replaced.conf", "new replaced " + std::string(time))},
            {"put_file", file_record({"app", "new"}, "added.txt", "added")},
            {"put_file_done", std::string(time)}};
  }
  static std::vector<Answer> polls(std::string_view time, int count = 1) {
    return std::vector<Answer>(static_cast<std::size_t>(count), Answer{"put_patch_unixtime", std::string(time)});
  }
  local::OperatorRequests requests() const { return local::OperatorRequests(installation().requests_folder()); }
  // Leaves a request as vandrel_agent --rollback does.
  local::OperatorRequest ask() {
    std::string busy;
    const std::optional<local::OperatorRequest> request = requests().ask(busy);
    EXPECT_TRUE(request.has_value()) << busy;
    return request.value_or(local::OperatorRequest{});
  }
  std::optional<local::OperatorAnswer> answer(const local::OperatorRequest& request) const {
    return requests().answer_to(request);
  }
  Lines since(std::size_t from) const {
    const Lines all = timeline();
    return Lines(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
  }
};

bool holds(const Lines& lines, std::string_view part) {
  return std::any_of(lines.begin(), lines.end(), [part](const std::string& line) { return line.find(part) != std::string::npos; });
}

TEST(OperatorUndoTest, AKeptPatchIsUndoneAtTheNextPollVerifiedRememberedAndAnswered) {
  UndoRig rig;
  const auto before = testing::tree_contents(rig.server());
  rig.health_check("10-http");
  rig.set_answers({UndoRig::patch("1800000000"), UndoRig::polls("1800000000", 2), UndoRig::patch("1900000000")});
  rig.run();
  ASSERT_EQ(rig.agent().patch_unixtime, "1800000000");
  const AgentState& kept = rig.agent().state();
  EXPECT_TRUE(kept.undo_available);
  EXPECT_EQ(kept.undo_of_patch_time, "1800000000");
  EXPECT_EQ(kept.undo_patch_time, "1700000000");
  EXPECT_EQ(kept.undo_kept_bytes, std::string("old replaced").size() + kOldSettings.size());

  const local::OperatorRequest request = rig.ask();
  const std::size_t from = rig.timeline().size();
  rig.run();
  const Lines undo = rig.since(from);
  // Taken at the first poll: stopped, put back, started, watched with its checks; the vandrel's
  // offer of the undone time is then nothing newer.
  EXPECT_EQ(std::vector<std::string>(undo.begin(), undo.begin() + 8),
            (Lines{"request 1: get_patch_unixtime \"\"",
                   "INFO the operator asked for patch 1800000000 to be undone: patch time 1700000000 comes back",
                   "control stop", "control status: NOT RUNNING", "control start", "sleep 10",
                   "control status: RUNNING", "check 10-http"}));
  EXPECT_FALSE(holds(undo, "get_file_vandrel"));
  EXPECT_TRUE(holds(undo, "INFO patch 1800000000 was undone by the operator: patch time 1700000000 is back; the "
                          "server runs on it"));
  // The old tree byte for byte, the settings with their line ends.
  EXPECT_EQ(testing::tree_contents(rig.server()), before);
  EXPECT_EQ(read_file(rig.settings_file()), kOldSettings);
  EXPECT_EQ(rig.agent().patch_unixtime, "1700000000");
  const AgentState& state = rig.agent().state();
  EXPECT_FALSE(state.undo_available);
  EXPECT_EQ(state.failed_patch_time, "1800000000");
  EXPECT_EQ(state.failed_patch_reason, "undone by the operator");
  EXPECT_EQ(state.patches_rolled_back.at("operator"), 1u);
  EXPECT_FALSE(state.rollback_unhealthy);
  EXPECT_FALSE(std::filesystem::exists(rig.installation().kept_patch_journal()));
  EXPECT_FALSE(std::filesystem::exists(rig.patch_journal()));
  const std::optional<local::OperatorAnswer> answer = rig.answer(request);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->exit_status, 0);
  EXPECT_EQ(answer->text, "patch 1800000000 was undone by the operator: patch time 1700000000 is back; the server runs on it");
  EXPECT_FALSE(std::filesystem::exists(rig.requests().request_file()));
  EXPECT_FALSE(std::filesystem::exists(rig.requests().taken_file()));

  // A newer patch is applied as usual, and is the one on offer for an undo then.
  rig.run();
  EXPECT_EQ(rig.agent().patch_unixtime, "1900000000");
  EXPECT_EQ(read_file(rig.server() / "app" / "replaced.conf"), "new replaced 1900000000");
  EXPECT_TRUE(rig.agent().state().undo_available);
  EXPECT_EQ(rig.agent().state().undo_patch_time, "1700000000");
}

TEST(OperatorUndoTest, AnUndoWhoseOldFilesFailTheirCheckAnswersOne) {
  UndoRig rig;
  rig.health_check("10-http", [&rig](int) {
    return SyncRig::CheckEnd{read_file(rig.settings_file()).find("1700000000") != std::string::npos ? 1 : 0, "down\n"};
  });
  rig.set_answers({UndoRig::patch("1800000000"), UndoRig::polls("1800000000")});
  rig.run();
  ASSERT_EQ(rig.agent().patch_unixtime, "1800000000");
  const local::OperatorRequest request = rig.ask();
  rig.run();
  const std::optional<local::OperatorAnswer> answer = rig.answer(request);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->exit_status, 1);
  EXPECT_NE(answer->text.find("the server did not come up on the old files (health check 10-http failed: exit status 1, "
                              "first line of its output 'down'"),
            std::string::npos)
      << answer->text;
  EXPECT_TRUE(rig.agent().state().rollback_unhealthy);
  EXPECT_EQ(read_file(rig.settings_file()), kOldSettings);
}

TEST(OperatorUndoTest, ARequestThatCannotBeMetIsRefusedAndNothingChanges) {
  struct Case {
    const char* name;
    // Brings the rig to where the request finds it; returns what the refusal says.
    std::function<std::string(UndoRig&)> prepare;
  };
  const Case cases[] = {
      {"nothing was ever kept", [](UndoRig&) { return std::string("no kept patch is held"); }},
      {"the last patch was rolled back",
       [](UndoRig& rig) {
         rig.set_answers({UndoRig::patch("1800000000")});
         rig.health_check("10-http", [&rig](int) {
           return SyncRig::CheckEnd{read_file(rig.settings_file()).find("1800000000") != std::string::npos ? 1 : 0, ""};
         });
         rig.run();
         return std::string("no kept patch is held");
       }},
      {"a kept file was removed by hand",
       [](UndoRig& rig) {
         rig.set_answers({UndoRig::patch("1800000000")});
         rig.run();
         for (const auto& entry : std::filesystem::directory_iterator(rig.server() / "app")) {
           if (entry.path().filename().string().ends_with(".kept")) std::filesystem::remove(entry.path());
         }
         return std::string("of the files kept for patch 1800000000, 1 are not there (/");
       }},
      {"a patch is under way",
       [](UndoRig& rig) {
         rig.set_answers({UndoRig::patch("1800000000")});
         rig.run();
         // A patch that a kill left between its seal and its swap.
         {
           local::PatchJournalFile journal(rig.patch_journal());
           local::PatchJournalFile kept(rig.installation().kept_patch_journal());
           local::PatchTransaction patch(rig.server(), rig.settings_file(), journal, kept);
           patch.begin("1900000000", "1800000000");
           local::FilePlacer::NewFile file = patch.file({"app"}, "replaced.conf");
           file.write("new replaced 1900000000");
           patch.add(file);
           patch.seal("1900000000");
         }
         rig.restart_agent();
         rig.agent().first_run = false;
         return std::string("patch 1900000000 is under way (swapping)");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UndoRig rig;
    const std::string refusal = c.prepare(rig);
    const auto tree = testing::tree_contents(rig.server());
    const std::string settings = read_file(rig.settings_file());
    const std::string time = rig.agent().patch_unixtime;
    const std::string journal = std::filesystem::exists(rig.patch_journal()) ? read_file(rig.patch_journal()) : "";
    const local::OperatorRequest request = rig.ask();
    rig.set_answers({UndoRig::polls(time)});
    const std::size_t from = rig.timeline().size();
    // The poll's own work is left out: what a refusal changes is nothing.
    rig.agent().take_operator_request();
    const std::optional<local::OperatorAnswer> answer = rig.answer(request);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->exit_status, 1);
    EXPECT_NE(answer->text.find("the undo asked for is refused: " + refusal), std::string::npos) << answer->text;
    EXPECT_TRUE(answer->text.ends_with("; nothing was changed")) << answer->text;
    EXPECT_FALSE(holds(rig.since(from), "control "));
    EXPECT_EQ(testing::tree_contents(rig.server()), tree);
    EXPECT_EQ(read_file(rig.settings_file()), settings);
    EXPECT_EQ(std::filesystem::exists(rig.patch_journal()) ? read_file(rig.patch_journal()) : "", journal);
    EXPECT_FALSE(std::filesystem::exists(rig.requests().request_file()));
    EXPECT_FALSE(std::filesystem::exists(rig.requests().taken_file()));
  }
}

TEST(OperatorUndoTest, OneRequestWaitsAtATimeAndOneAnotherAccountMadeIsIgnored) {
  UndoRig rig;
  rig.set_answers({UndoRig::patch("1800000000")});
  rig.run();
  const local::OperatorRequests requests = rig.requests();
  // The agent made the folder its account's alone.
  struct stat folder {};
  ASSERT_EQ(::stat(requests.folder().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  const local::OperatorRequest first = rig.ask();
  std::string busy;
  EXPECT_FALSE(requests.ask(busy).has_value());
  EXPECT_EQ(busy, "a rollback was asked for already and is not taken yet");
  EXPECT_TRUE(requests.withdraw(first));

  if (::geteuid() != 0) GTEST_SKIP() << "a file of another account needs root";
  const local::OperatorRequest planted = rig.ask();
  ASSERT_EQ(::chown(requests.request_file().c_str(), 65534, 65534), 0);
  rig.agent().take_operator_request();
  EXPECT_FALSE(std::filesystem::exists(requests.request_file()));
  EXPECT_FALSE(rig.answer(planted).has_value());
  EXPECT_TRUE(holds(rig.log_records(), "ERROR a request to undo the last kept patch was ignored: "));
  EXPECT_EQ(rig.agent().patch_unixtime, "1800000000");
  EXPECT_TRUE(rig.agent().state().undo_available);
}

// What a kill, an operator who gives up, or the installation check may leave of a request: never
// a refusal carried out after all, never an undo with no one waiting, never a file written by the
// check, and an undo taken up after a kill is watched whole, its checks included.
TEST(OperatorUndoTest, ARequestIsDecidedOnceWhateverEndsOrLooksAtItMeanwhile) {
  {
    SCOPED_TRACE("a refusal answered, then a kill before the taken request went");
    UndoRig rig;
    rig.set_answers({UndoRig::patch("1800000000")});
    rig.run();
    const local::OperatorRequest request = rig.ask();
    const local::OperatorRequests requests = rig.requests();
    std::string ignored;
    ASSERT_TRUE(requests.take_waiting(ignored).has_value());
    const std::string taken = read_file(requests.taken_file());
    requests.answer({request.token, 1, "the undo asked for is refused: …; nothing was changed"});
    testing::write_file(requests.taken_file(), taken);
    ::chmod(requests.taken_file().c_str(), 0600);
    rig.restart_agent();
    rig.agent().first_run = false;
    rig.agent().take_operator_request();
    EXPECT_EQ(rig.agent().patch_unixtime, "1800000000");
    EXPECT_EQ(read_file(rig.server() / "app" / "replaced.conf"), "new replaced 1800000000");
    EXPECT_FALSE(std::filesystem::exists(requests.taken_file()));
    EXPECT_EQ(rig.answer(request)->exit_status, 1);
  }
  {
    SCOPED_TRACE("a command that gave up before any agent took its request");
    UndoRig rig;
    rig.set_answers({UndoRig::patch("1800000000")});
    rig.run();
    // An agent that holds the lock but does not poll (a long fetch, say).
    const local::AgentLock lock(rig.installation().agent_lock_file());
    std::chrono::steady_clock::time_point now{};
    const CommandClock clock{[&now] { return now; }, [&now](std::chrono::milliseconds d) { now += d; },
                             std::chrono::minutes(1)};
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(ask_for_rollback(rig.installation(), clock, out, err), 1);
    EXPECT_NE(out.str().find("did not take the request within 30 minutes"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("it is taken back, nothing was changed"), std::string::npos) << out.str();
    EXPECT_FALSE(std::filesystem::exists(rig.requests().request_file()));
    rig.agent().take_operator_request();
    EXPECT_EQ(rig.agent().patch_unixtime, "1800000000");
  }
  {
    SCOPED_TRACE("the installation check after a kill in the middle of an undo's start");
    UndoRig rig;
    rig.set_answers({UndoRig::patch("1800000000")});
    rig.run();
    const std::filesystem::path kept_path = rig.installation().kept_patch_journal();
    const std::string kept_text = read_file(kept_path);
    {
      local::PatchJournalFile journal(rig.patch_journal());
      local::PatchJournalFile kept(kept_path);
      local::PatchTransaction patch(rig.server(), rig.settings_file(), journal, kept);
      patch.begin_undo("undone by the operator");
    }
    testing::write_file(kept_path, kept_text);
    Environment env;
    env.installation = rig.installation();
    env.clock = rig.clock().as_clock();
    env.server_name = "vandrel";
    std::ostringstream out;
    std::ostringstream err;
    check_installation(env, false, out, err);
    EXPECT_EQ(read_file(kept_path), kept_text);
  }
  {
    SCOPED_TRACE("a kill while the undo's old files are watched");
    UndoRig rig;
    int old_runs = 0;
    rig.health_check("10-http", [&rig, &old_runs](int) {
      if (read_file(rig.settings_file()).find("1700000000") == std::string::npos) return SyncRig::CheckEnd{0, ""};
      if (old_runs++ == 0) throw 42;  // the agent's process ends here
      return SyncRig::CheckEnd{1, "down\n"};
    });
    rig.set_answers({UndoRig::patch("1800000000"), UndoRig::polls("1800000000", 2), UndoRig::polls("1800000000", 2)});
    rig.run();
    const local::OperatorRequest request = rig.ask();
    EXPECT_ANY_THROW(rig.run());
    rig.restart_agent();
    rig.agent().first_run = false;
    rig.run();
    const std::optional<local::OperatorAnswer> answer = rig.answer(request);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->exit_status, 1) << answer->text;
    EXPECT_TRUE(rig.agent().state().rollback_unhealthy);
    EXPECT_GE(old_runs, 2);
    EXPECT_EQ(read_file(rig.settings_file()), kOldSettings);
  }
}

}  // namespace
}  // namespace vandrel::agent
