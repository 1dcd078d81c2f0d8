// The operator's undo on the installed binary against vandrel-sim: a kept patch undone by
// `vandrel_agent --rollback` while the agent runs, to the old tree exactly (owners, modes, set-ID
// bits, a second name of a replaced file) and the old settings byte for byte, verified with the
// operator's health check, remembered so that the vandrel's offer of it is not fetched again until
// `vandrel_agent --retry-failed` forgets it; a newer patch applied after it. And the requests that
// change nothing: no agent to take them, nothing kept to undo, one waiting already.
// These tests wait in real time (a verification's first round comes 10 s after the start).

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "support/agent_site.h"
#include "support/sandbox.h"
#include "support/sandboxed_command.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"
#include "support/undo_scene.h"

namespace vandrel::testing {
namespace {

using namespace std::chrono_literals;
using LinkGroups = std::set<std::set<std::string>>;

constexpr char kUndoneAnswer[] =
    "patch 1800000000 was undone by the operator: patch time 100 is back; the server runs on it";

// A file's kind, mode and owner as tree_contents shows them, without its content.
std::string kind_mode_owner(const std::string& shown) {
  std::size_t at = 0;
  for (int words = 0; words < 3 && at != std::string::npos; ++words) at = shown.find(' ', at + 1);
  return shown.substr(0, at);
}

std::string last_line(const std::string& text) {
  const std::string trimmed = text.ends_with('\n') ? text.substr(0, text.size() - 1) : text;
  return trimmed.substr(trimmed.rfind('\n') + 1);
}

class UndoTest : public AgentSite {
 protected:
  void SetUp() override {
    AgentSite::SetUp();
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(lay_varied_server_tree(server()));
    ASSERT_NO_FATAL_FAILURE(install_front_page_check(tree()));
  }

  std::filesystem::path agent_dir() const { return tree() / "VandrelAgent"; }
  std::string status() const { return file_or_empty(agent_dir() / "status.json"); }

  // Whether the patch of `time` is in and kept, its replaced files held for an undo.
  bool kept(const std::string& time) const {
    return file_or_empty(settings_file()).find("PATCH_UNIXTIME = " + time + "\n") != std::string::npos &&
           !std::filesystem::exists(agent_dir() / "patch_state") &&
           status().find("\"undo_of_patch_time\": \"" + time + "\"") != std::string::npos;
  }

  // How often the vandrel has served the patch of `time` to its end.
  static std::size_t fetches(const SimProcess& sim, const std::string& time) {
    return sim.count("get_file_vandrel 'patch' -> put_file_done set done, patch time '" + time + "'");
  }

  // The requests folder's entries; nullopt when there is no folder.
  std::optional<std::map<std::string, std::string>> requests() const {
    if (!std::filesystem::exists(agent_dir() / "requests")) return std::nullopt;
    return tree_contents(agent_dir() / "requests");
  }

  CommandResult command(const std::string& argument) const {
    return run_sandboxed_command(VANDREL_AGENT_BINARY, tree(), {argument}, 60s);
  }
};

TEST_F(UndoTest, AKeptPatchIsUndoneToTheOldTreeNotFetchedAgainUntilForgottenAndANewerOneApplied) {
  const auto sim = start_main_sim();
  SandboxedProcess agent(VANDREL_AGENT_BINARY, tree());
  ASSERT_TRUE(wait_until([&] { return polling() && std::filesystem::exists(server() / "running"); })) << agent_log();
  const auto before = server_contents(server());
  const LinkGroups links_before = hard_link_groups(server());
  const std::string settings_before = read_file(settings_file());
  ASSERT_EQ(links_before, (LinkGroups{{"data/backup/shared.conf.orig", "data/shared.conf"}}));

  publish_patch_over_varied_tree(published(), "1800000000");
  ASSERT_TRUE(wait_until([&] { return kept("1800000000"); })) << control_log() << agent_log();
  // In: the new contents with the owners and modes of the files they replaced, the second name
  // left on the old file, which a name of the agent's keeps too, as it keeps every replaced file.
  const auto patched = server_contents(server());
  for (const auto& [path, content] : patch_contents("1800000000")) {
    EXPECT_EQ(read_file(server() / path), content) << path;
    if (before.contains(path)) {
      EXPECT_EQ(kind_mode_owner(patched.at(path)), kind_mode_owner(before.at(path))) << path;
    }
  }
  EXPECT_EQ(patched.at("data/backup/shared.conf.orig"), before.at("data/backup/shared.conf.orig"));
  const LinkGroups links_patched = hard_link_groups(server());
  ASSERT_EQ(links_patched.size(), 1u);
  const std::set<std::string>& shared = *links_patched.begin();
  ASSERT_EQ(shared.size(), 2u);
  EXPECT_TRUE(shared.begin()->starts_with("data/.vandrel-agent-") && shared.begin()->ends_with(".kept"))
      << *shared.begin();
  EXPECT_EQ(*shared.rbegin(), "data/backup/shared.conf.orig");
  EXPECT_EQ(check_runs(tree()), "1800000000\n");
  EXPECT_NE(status().find("\"undo_patch_time\": \"100\""), std::string::npos) << status();
  const std::string control_kept = control_log();
  ASSERT_EQ(fetches(*sim, "1800000000"), 1u) << sim->output();

  const CommandResult undone = command("--rollback");
  EXPECT_TRUE(undone.status.exited);
  EXPECT_EQ(undone.status.code, 0);
  EXPECT_EQ(undone.standard_output, "asked the agent (process id " + std::to_string(agent.pid()) +
                                        ") to undo the last kept patch; it takes the request at its next poll\n" +
                                        kUndoneAnswer + "\n");
  EXPECT_EQ(undone.standard_error, "");
  // The old tree exactly, and the old settings byte for byte.
  EXPECT_EQ(server_contents(server()), before);
  EXPECT_EQ(hard_link_groups(server()), links_before);
  EXPECT_EQ(read_file(settings_file()), settings_before);
  // Stopped, put back, started and watched: a round of the status and the check, on the old time.
  EXPECT_EQ(control_log().substr(control_kept.size()), "stop\nstatus\nstart\nstatus\n");
  EXPECT_EQ(check_runs(tree()), "1800000000\n100\n");
  EXPECT_EQ(file_or_empty(agent_dir() / "failed_patch"), "1800000000\nundone by the operator\n");
  EXPECT_FALSE(std::filesystem::exists(agent_dir() / "kept_patch"));
  EXPECT_FALSE(std::filesystem::exists(agent_dir() / "patch_state"));
  EXPECT_EQ(requests(), (std::map<std::string, std::string>{}));
  const std::string state = status();
  EXPECT_NE(state.find("\"failed_patch_time\": \"1800000000\""), std::string::npos) << state;
  EXPECT_NE(state.find("\"failed_patch_reason\": \"undone by the operator\""), std::string::npos) << state;
  EXPECT_NE(state.find("\"undo_available\": false"), std::string::npos) << state;
  const std::string log = agent_log();
  EXPECT_NE(log.find("INFO     the operator asked for patch 1800000000 to be undone: patch time 100 comes back\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(std::string("INFO     ") + kUndoneAnswer + "\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;

  // The vandrel offers the undone time on: polls find nothing newer.
  const std::size_t polls = sim->count("get_patch_unixtime");
  ASSERT_TRUE(wait_until([&] { return sim->count("get_patch_unixtime") >= polls + 3; })) << sim->output();
  EXPECT_EQ(fetches(*sim, "1800000000"), 1u) << sim->output();
  EXPECT_EQ(control_log().substr(control_kept.size()), "stop\nstatus\nstart\nstatus\n");

  // Forgotten, it is fetched and applied again.
  const CommandResult forgot = command("--retry-failed");
  EXPECT_TRUE(forgot.status.exited);
  EXPECT_EQ(forgot.status.code, 0);
  EXPECT_EQ(forgot.standard_output,
            "forgot failed patch 1800000000 (undone by the operator): the vandrel's offer of it is fetched again\n");
  EXPECT_FALSE(std::filesystem::exists(agent_dir() / "failed_patch"));
  ASSERT_TRUE(wait_until([&] { return fetches(*sim, "1800000000") == 2 && kept("1800000000"); }))
      << sim->output() << agent_log();
  EXPECT_EQ(server_contents(server()).at("www/new/deep/added.html"), patched.at("www/new/deep/added.html"));

  // A newer patch over it, which the next undo would take back to 1800000000.
  publish_patch_over_varied_tree(published(), "1900000000");
  ASSERT_TRUE(wait_until([&] { return kept("1900000000"); })) << agent_log();
  for (const auto& [path, content] : patch_contents("1900000000")) {
    EXPECT_EQ(read_file(server() / path), content) << path;
  }
  EXPECT_NE(status().find("\"undo_patch_time\": \"1800000000\""), std::string::npos) << status();
  EXPECT_EQ(fetches(*sim, "1800000000"), 2u);
  EXPECT_EQ(agent_log().find("ERROR"), std::string::npos) << agent_log();
}

// How a request is met that is refused or finds no one to take it.
struct Refusal {
  const char* name;
  enum class Agent {
    never_started,
    ended,              // ran, and was ended before the request
    running,            // runs, and has kept no patch
    held_in_its_start,  // its first start is held, with a request of another command waiting
  } agent;
  const char* said;  // how the command's last line begins
};

void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

const Refusal kRefusals[] = {
    {"NoAgentEverRan", Refusal::Agent::never_started, "no agent runs on this installation: nothing was changed"},
    {"TheAgentEnded", Refusal::Agent::ended, "no agent runs on this installation: nothing was changed"},
    {"NothingIsKept", Refusal::Agent::running, "the undo asked for is refused: no kept patch is held ("},
    {"AnotherRequestWaits", Refusal::Agent::held_in_its_start,
     "a rollback was asked for already and is not taken yet: nothing was changed"},
};

class UndoRefusalTest : public UndoTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(UndoRefusalTest, TheCommandExitsWithOneAndNothingChanges) {
  const Refusal& refusal = GetParam();
  using Agent = Refusal::Agent;
  const auto sim = start_main_sim();
  std::unique_ptr<SandboxedProcess> agent;
  std::unique_ptr<BackgroundCommand> first;
  if (refusal.agent == Agent::held_in_its_start) write_file(server() / "hold-start", "");
  if (refusal.agent != Agent::never_started) {
    agent = std::make_unique<SandboxedProcess>(VANDREL_AGENT_BINARY, tree());
    ASSERT_TRUE(wait_until([&] {
      return refusal.agent == Agent::held_in_its_start ? std::filesystem::exists(server() / "held") : polling();
    })) << agent_log();
  }
  if (refusal.agent == Agent::ended) {
    EXPECT_EQ(agent->stop(SIGTERM).code, SIGTERM);
  }
  if (refusal.agent == Agent::held_in_its_start) {
    first = std::make_unique<BackgroundCommand>(VANDREL_AGENT_BINARY, tree(), std::vector<std::string>{"--rollback"});
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(agent_dir() / "requests" / "rollback"); }))
        << first->standard_output();
  }
  const auto tree_before = server_contents(server());
  const std::string settings_before = read_file(settings_file());
  const std::string control_before = control_log();
  const auto requests_before = requests();

  const CommandResult asked = command("--rollback");
  EXPECT_TRUE(asked.status.exited);
  EXPECT_EQ(asked.status.code, 1);
  EXPECT_TRUE(last_line(asked.standard_output).starts_with(refusal.said)) << asked.standard_output;
  EXPECT_TRUE(asked.standard_output.ends_with("nothing was changed\n")) << asked.standard_output;
  EXPECT_EQ(asked.standard_error, "");
  EXPECT_EQ(server_contents(server()), tree_before);
  EXPECT_EQ(read_file(settings_file()), settings_before);
  EXPECT_EQ(control_log(), control_before);
  EXPECT_EQ(requests(), requests_before);
  EXPECT_FALSE(std::filesystem::exists(agent_dir() / "failed_patch"));
  EXPECT_FALSE(std::filesystem::exists(agent_dir() / "patch_state"));
  if (refusal.agent == Agent::never_started) {
    EXPECT_EQ(requests(), std::nullopt);
  }

  if (first) {
    // Let go, the agent takes the request that waited, and refuses it: nothing is kept yet.
    std::filesystem::remove(server() / "hold-start");
    const std::optional<CommandResult> answered = first->wait_for(30s);
    ASSERT_TRUE(answered.has_value()) << agent_log();
    EXPECT_EQ(answered->status.code, 1);
    EXPECT_TRUE(
        last_line(answered->standard_output).starts_with("the undo asked for is refused: no kept patch is held"))
        << answered->standard_output;
    EXPECT_EQ(requests(), (std::map<std::string, std::string>{}));
  }
}

INSTANTIATE_TEST_SUITE_P(UndoRequests, UndoRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& refusal) { return refusal.param.name; });

}  // namespace
}  // namespace vandrel::testing
