#include <gtest/gtest.h>

#include "agent/vandrel_agent.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace vandrel::agent {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeSleep;
using testing::local_time;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

class ServiceLoopTest : public ::testing::Test {
 protected:
  ServiceLoopTest() {
    std::filesystem::create_directories(root() / "VandrelAgent" / "logs");
    write_file(root() / "VandrelAgent" / "config.py", "LOG_LEVEL = INFO\n");
    write_file(root() / "server" / "tarvex" / "settings.py", "PATCH_UNIXTIME = 1700000000\n");
  }
  std::filesystem::path root() const { return dir_.path() / "tarvex"; }
  std::string log_text() const { return read_file(root() / "VandrelAgent" / "logs" / "vandrel_agent.log"); }
  Environment environment() {
    return Environment{root(), clock_.as_clock(), sleep_.as_sleep(), {}};
  }
  // Ends the service loop of `agent` after `passes` sleeps.
  void stop_after(VandrelAgent& agent, std::size_t passes) {
    sleep_.on_sleep = [&agent, passes](std::size_t count) {
      if (count >= passes) agent.run = false;
    };
  }

  TempDir dir_;
  FakeClock clock_{local_time(2024, 3, 9, 12, 0)};
  FakeSleep sleep_{clock_};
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
  std::filesystem::remove(root() / "server" / "tarvex" / "settings.py");
  EXPECT_THROW(VandrelAgent agent(environment()), std::runtime_error);
  EXPECT_EQ(log_text(), "");
}

TEST_F(ServiceLoopTest, EveryPassWaitsOneSecondAndTheLoopEndsWhenRunIsCleared) {
  VandrelAgent agent(environment());
  stop_after(agent, 3);
  agent.SvcDoRun();
  EXPECT_EQ(sleep_.sleeps(), (std::vector<std::chrono::seconds>{1s, 1s, 1s}));
}

TEST_F(ServiceLoopTest, FailureReachingTheLoopIsLoggedBareAndStillWaitsItsSecond) {
  VandrelAgent agent(environment());
  const link::Value record = link::Map{{link::MapEntry{std::string("PORT"), link::make_integer(700)}}};
  agent.main_vandrel = record;
  stop_after(agent, 2);
  agent.SvcDoRun();

  EXPECT_EQ(sleep_.sleeps(), (std::vector<std::chrono::seconds>{1s, 1s}));
  const auto pass_at = [](const std::string& time) {
    return time + " [VandrelAgent] INFO     get settings vandrel ip: [{'IP': '', 'PORT': ''}, {'IP': '', 'PORT': ''}]\n" +
           time + " [VandrelAgent] INFO     get main vandrel: {'PORT': 700}\n" +
           time + " [VandrelAgent] ERROR    main vandrel record has no IP\n";
  };
  const std::string expected = pass_at("2024-03-09 12:00:00,000") + pass_at("2024-03-09 12:00:01,000");
  EXPECT_EQ(log_text(), expected);
  // A failure before the connection is open keeps the record and everything else.
  EXPECT_EQ(agent.main_vandrel, record);
  EXPECT_TRUE(agent.first_run);
  EXPECT_EQ(agent.patch_unixtime, "1700000000");
}

}  // namespace
}  // namespace vandrel::agent
