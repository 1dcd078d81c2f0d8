/*
 * Runs the agent's service loop against a temporary tree, with sleeping replaced by a fake that
 * records each wait. The loop runs until `run` is cleared, so a test first installs a sleep hook
 * through `stop_after`, then calls `SvcDoRun`, and afterwards looks at the recorded waits, the log
 * text and the agent's fields.
 */
#include <gtest/gtest.h>

#include "agent/vandrel_agent.h"
#include "support/agent_fixture.h"
#include "support/temp_dir.h"

namespace vandrel::agent {
namespace {

using namespace std::chrono_literals;
using testing::read_file;

class ServiceLoopTest : public ::testing::Test {
 protected:
  std::filesystem::path root() const { return tree_.root(); }
  std::string log_text() const { return read_file(tree_.log_file()); }
  Environment environment() { return tree_.environment(); }
  // Ends the service loop of `agent` after `passes` sleeps.
  void stop_after(VandrelAgent& agent, std::size_t passes) {
    // The hook keeps a reference to the agent, so the agent must outlive the loop. It clears `run`
    // during the sleep that ends a pass, so `passes` is also the number of passes made.
    tree_.sleep().on_sleep = [&agent, passes](std::size_t count) {
      if (count >= passes) agent.run = false;
    };
  }

  testing::AgentTree tree_;
  // Must stay below `tree_`: members are initialised in order of declaration, and this reference
  // is taken from it.
  testing::FakeSleep& sleep_ = tree_.sleep();
};

TEST_F(ServiceLoopTest, ConstructionSetsEveryFieldAndWritesNoRecord) {
  VandrelAgent agent(environment());
  EXPECT_TRUE(agent.run);
  EXPECT_EQ(agent.BASE_DIR, root().string() + "/VandrelAgent");
  EXPECT_EQ(agent.TARVEX_DIR, root().string() + "/server");
  EXPECT_EQ(agent.main_vandrel, link::Value(std::string()));
  EXPECT_TRUE(agent.first_run);
  EXPECT_EQ(agent.logger.threshold(), local::LogLevel::info);
  EXPECT_EQ(agent.patch_unixtime, "1700000000");
  EXPECT_EQ(log_text(), "");
}

TEST_F(ServiceLoopTest, ConstructionFailsAfterTheLogWasBuiltWhenSettingsAreMissing) {
  // Must come before construction, since it is the constructor that fails without this file.
  std::filesystem::remove(root() / "server" / "tarvex" / "settings.py");
  EXPECT_THROW(VandrelAgent agent(environment()), std::runtime_error);
  EXPECT_EQ(log_text(), "");
}

TEST_F(ServiceLoopTest, EveryPassWaitsOneSecondAndTheLoopEndsWhenRunIsCleared) {
  VandrelAgent agent(environment());
  stop_after(agent, 3);
  agent.SvcDoRun();
  EXPECT_EQ(sleep_.sleeps(), (std::vector<std::chrono::milliseconds>{1s, 1s, 1s}));
}

TEST_F(ServiceLoopTest, FailureReachingTheLoopIsLoggedBareAndStillWaitsItsSecond) {
  VandrelAgent agent(environment());
  // A record with a port but no IP makes each pass fail before a connection is tried.
  const link::Value record = link::Map{{link::MapEntry{std::string("PORT"), link::make_integer(700)}}};
  agent.main_vandrel = record;
  stop_after(agent, 2);
  agent.SvcDoRun();

  EXPECT_EQ(sleep_.sleeps(), (std::vector<std::chrono::milliseconds>{1s, 1s}));
  const auto pass_at = [](const std::string& time) {
    return time + " [VandrelAgent] INFO     get settings vandrel ip: [{'IP': '', 'PORT': ''}, {'IP': '', 'PORT': ''}]\n" +
           time + " [VandrelAgent] INFO     get main vandrel: {'PORT': 700}\n" +
           time + " [VandrelAgent] ERROR    main vandrel record has no IP\n";
  };
  // The second pass is stamped one second after the first, matching the wait between them.
  const std::string expected = pass_at("2024-03-09 12:00:00,000") + pass_at("2024-03-09 12:00:01,000");
  EXPECT_EQ(log_text(), expected);
  // A failure before the connection is open keeps the record and everything else.
  EXPECT_EQ(agent.main_vandrel, record);
  EXPECT_TRUE(agent.first_run);
  EXPECT_EQ(agent.patch_unixtime, "1700000000");
}

}  // namespace
}  // namespace vandrel::agent
