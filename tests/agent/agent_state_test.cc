// What the agent reports of itself as it works: status.json after a model sync, a patch, a lost
// connection and an error, and its messages to the service manager on a socket of the test's own.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent/vandrel_agent.h"
#include "link/certificates.h"
#include "local/installation.h"
#include "local/service_manager.h"
#include "support/agent_fixture.h"
#include "support/file_records.h"
#include "support/notify_receiver.h"
#include "support/sync_rig.h"
#include "support/temp_dir.h"

namespace vandrel::agent {
namespace {

using testing::Answer;
using testing::file_record;
using testing::read_file;
using testing::RigSetup;
using testing::SyncRig;

std::string status_of(SyncRig& rig) {
  return read_file(rig.server().parent_path() / "VandrelAgent" / "status.json");
}

void expect_holds(const std::string& json, const std::vector<std::string>& parts) {
  for (const std::string& part : parts) EXPECT_NE(json.find(part), std::string::npos) << part << "\n" << json;
}

TEST(AgentStateTest, AModelSyncAndAPatchShowInTheStatusFileAndSoDoesTheLostConnection) {
  SyncRig rig(RigSetup().answers({{{"put_file", file_record({}, "model.json", "{}")},
                                   {"put_file", "not a record"},
                                   {"put_file_done", ""},
                                   {"put_file_done", ""},
                                   {"put_patch_unixtime", "1800000000"},
                                   {"put_file", file_record({}, "patched.txt", "new")},
                                   {"put_file_done", "1800000000"}}}));
  rig.run();
  const std::string port = std::to_string(rig.port());
  const AgentState& state = rig.agent().state();
  EXPECT_TRUE(state.last_model_sync.has_value());
  EXPECT_TRUE(state.last_patch.has_value());
  EXPECT_TRUE(state.last_poll.has_value());
  expect_holds(status_of(rig), {
                                   "\"patch_unixtime\": \"1800000000\",",
                                   "\"server_held_stopped_for_patch\": false,",
                                   // The run ended when the vandrel closed: no main vandrel is held.
                                   "\"main_vandrel\": null,",
                                   "\"last_error\": \"vandrel closed the connection without a reply to get_patch_unixtime\",",
                                   "\"sync_runs\": 1,",
                                   "\"patches_applied\": 1,",
                                   "\"failed_records\": 1,",
                                   "\"errors\": 1,\n",
                               });
  EXPECT_EQ(status_of(rig).find("\"last_model_sync_at\": null"), std::string::npos);
  EXPECT_EQ(status_of(rig).find("\"last_patch_at\": null"), std::string::npos);
}

// A patch whose server does not start, nor then the old files' server: the patch is rolled back
// and remembered, and the server shows held stopped.
TEST(AgentStateTest, APatchRolledBackOnAServerThatStaysDownShowsTheServerHeldStoppedAndTheFailedPatch) {
  SyncRig rig(RigSetup()
                  .answers({{{"put_patch_unixtime", "1800000000"}, {"put_file_done", "1800000000"}}})
                  .server(testing::ServerBehaviour().failing("start")));
  rig.agent().first_run = false;
  rig.run();
  expect_holds(status_of(rig), {
                                   "\"server_held_stopped_for_patch\": true,",
                                   "\"patch_unixtime\": \"1700000000\",",
                                   "\"patch_phase\": \"idle\",",
                                   "\"failed_patch_time\": \"1800000000\",",
                                   "\"failed_patch_reason\": \"its start failed: ",
                                   "\"patches_applied\": 0,",
                               });
}

// A kill between the link and the rename of a state file leaves the new file's name behind, in the
// agent's folder or the metrics folder. The next process clears such names of its own when it
// starts, and nothing else: an operator's files there stay, however alike.
TEST(AgentStateTest, LeftoversOfAnInterruptedStateWriteGoAtTheStartAndAnOperatorsFilesStay) {
  testing::AgentTree tree;
  const testing::TempDir metrics;
  Environment environment = tree.environment();
  environment.installation = local::Installation(tree.root(), metrics.path());
  const std::filesystem::path folders[] = {tree.root() / "VandrelAgent", metrics.path()};
  const char* const leftovers[] = {".vandrel-agent-0123456789abcdef.tmp", ".vandrel-agent-ffffffffffff0000.tmp"};
  const char* const operators[] = {
      ".vandrel-agent-0123456789ABCDEF.tmp",     // not a name the agent gives
      ".vandrel-agent-0123456789abcdef.staged",  // the agent's, but of a patch: never here
      ".vandrel-agent-notes.tmp",
      "status.json.tmp",
  };
  for (const auto& folder : folders) {
    for (const char* name : leftovers) testing::write_file(folder / name, "cut short");
    for (const char* name : operators) testing::write_file(folder / name, "the operator's");
  }

  const VandrelAgent agent(std::move(environment));
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder);
    for (const char* name : leftovers) EXPECT_FALSE(std::filesystem::exists(folder / name)) << name;
    for (const char* name : operators) EXPECT_EQ(read_file(folder / name), "the operator's") << name;
  }
}

TEST(AgentStateTest, TheServiceManagerHearsReadyThenStatusAndWatchdogFromEveryPass) {
  const testing::NotifyReceiver manager;
  const local::ServiceManagerSocket socket(manager.address());
  testing::AgentTree tree;
  tree.write_settings("PATCH_UNIXTIME = 1700000000\n");  // no vandrel to ask: each pass only waits
  Environment environment = tree.environment();
  environment.notify = [&socket](std::string_view message) { socket.notify(message); };
  VandrelAgent agent(std::move(environment));
  tree.sleep().on_sleep = [&](std::size_t count) {
    if (count == 3) agent.run = false;
  };
  agent.SvcDoRun();
  EXPECT_EQ(manager.received(),
            (std::vector<std::string>{
                "READY=1",
                "STATUS=main vandrel none, patch time 1700000000, last poll none",
                "WATCHDOG=1",  // the first pass begins
                "WATCHDOG=1",  // its second has passed
                "WATCHDOG=1",
                "WATCHDOG=1",
            }));
}

// A one-shot script and a start of nine seconds each, neither long enough for a heartbeat of its
// own: the service manager still hears from the agent at least every ten seconds.
TEST(AgentStateTest, TheWatchdogIsFedAcrossAScriptAndAStartThatAreEachShortOfItsInterval) {
  SyncRig rig(RigSetup().programs_take(std::chrono::seconds(9)));
  rig.agent().first_run = false;
  const std::filesystem::path script = rig.program("script");
  rig.set_answers({{{"put_patch_unixtime", "1800000000"},
                    {"put_file", file_record({}, "angent_temp.py", "PYTHON_PATH = " + script.string() + "\n")},
                    {"put_file_done", "1800000000"}}});
  rig.run();
  std::vector<testing::TimePoint> fed;
  for (const auto& [when, message] : rig.notifications()) {
    if (message == "WATCHDOG=1") fed.push_back(when);
  }
  ASSERT_GE(fed.size(), 2u);
  for (std::size_t i = 1; i < fed.size(); ++i) {
    EXPECT_LE(fed[i] - fed[i - 1], std::chrono::seconds(10)) << "a silence after " << i << " watchdog messages";
  }
}

// The agent's clock, set to forty and then to ten days before the vandrel's certificate expires,
// sees it expire in forty days, and then in ten.
TEST(AgentStateTest, ACertificateNearItsExpiryIsWarnedOfOnceADay) {
  // The agent's clock jumps over midnights, so the records are spread over the rotated files.
  const auto warnings = [](const SyncRig& rig) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(rig.logs_folder())) {
      const std::string text = read_file(entry.path());
      for (std::size_t at = text.find("ERROR    certificate CN="); at != std::string::npos;
           at = text.find("ERROR    certificate CN=", at + 1)) {
        found.push_back(text.substr(at, text.find('\n', at) - at));
      }
    }
    return found;
  };
  SyncRig rig(RigSetup().answers({{{"put_patch_unixtime", "1700000000"}},
                                  {{"put_patch_unixtime", "1700000000"}},
                                  {{"put_patch_unixtime", "1700000000"}},
                                  {{"put_patch_unixtime", "1700000000"}},
                                  {{"put_patch_unixtime", "1700000000"}}}));
  const std::chrono::sys_seconds expiry = std::chrono::sys_days{std::chrono::year{2025} / 3 / 9} + std::chrono::hours(12);
  const auto certificate = [](std::string subject, std::chrono::sys_seconds not_after) {
    return link::CertificateInfo{std::move(subject), {}, not_after - std::chrono::days(400), not_after};
  };
  // The vandrel's own certificate, then the trust file's, which expires later.
  rig.vandrel().presents({certificate("CN=" + std::string(testing::kTestServerName), expiry),
                          certificate("CN=Vandrel Test Root", expiry + std::chrono::days(3650))});
  rig.agent().first_run = false;
  rig.run();
  ASSERT_TRUE(rig.agent().state().certificate_expiry.has_value());
  EXPECT_EQ(*rig.agent().state().certificate_expiry, expiry);
  EXPECT_EQ(rig.agent().state().expiring_certificate, "CN=" + std::string(testing::kTestServerName));

  rig.clock().set(expiry - std::chrono::days(40));
  rig.run();
  EXPECT_EQ(warnings(rig), std::vector<std::string>{});
  // Written a second later, after the poll's pause.
  EXPECT_NE(status_of(rig).find("\"certificate_seconds_left\": " + std::to_string(40 * 86400 - 1) + ",\n"),
            std::string::npos)
      << status_of(rig);

  // Ten days left: one warning, and no second one the same day.
  rig.clock().set(expiry - std::chrono::days(10));
  rig.run();
  rig.clock().advance(std::chrono::hours(23));
  rig.run();
  const std::vector<std::string> first = warnings(rig);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], "ERROR    certificate CN=" + std::string(testing::kTestServerName) + " of the vandrel 127.0.0.1:" +
                          std::to_string(rig.port()) + " expires " +
                          link::utc_text(expiry) + ", in 10 days");
  // A day after the first warning, the next.
  rig.clock().advance(std::chrono::hours(1));
  rig.run();
  EXPECT_EQ(warnings(rig).size(), 2u);
}

}  // namespace
}  // namespace vandrel::agent
