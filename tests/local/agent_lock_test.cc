// The installation's agent lock: one holder at a time, the refused one told who holds it; the
// lock goes with its holder and with nothing else, not even a program the holder started.
#include "local/agent_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include "base/unique_fd.h"
#include "local/file_io.h"
#include "support/temp_dir.h"

extern char** environ;

namespace vandrel::local {
namespace {

using testing::read_file;
using testing::write_file;

class AgentLockTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_.path() / "agent.lock"; }

  // The text of the refusal, or nullopt when the lock was taken (and let go again).
  std::optional<std::string> refusal() const {
    try {
      const AgentLock lock(file());
    } catch (const AgentRunning& refused) {
      return refused.what();
    }
    return std::nullopt;
  }

  testing::TempDir dir_;
};

TEST_F(AgentLockTest, ASecondHolderIsRefusedWithTheFirstsProcessIdUntilTheFirstLetsGo) {
  // What an earlier holder, killed, left: a longer id, and more.
  write_file(file(), "4194304\nleft over\n");
  const std::string own_id = std::to_string(::getpid());
  {
    const AgentLock first(file());
    EXPECT_EQ(read_file(file()), own_id + "\n");
    // Another open of the file is another holder, in this process as in any other.
    const std::optional<std::string> refused = refusal();
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("(process id " + own_id + ")"), std::string::npos) << *refused;
    EXPECT_NE(refused->find(file().string()), std::string::npos) << *refused;
    EXPECT_EQ(read_file(file()), own_id + "\n");
  }
  EXPECT_EQ(refusal(), std::nullopt);
}

// A program the holder starts (the server, which outlives the agent) keeps every descriptor it is
// given: the lock must not be among them, or no agent would start again while the server runs.
TEST_F(AgentLockTest, AProgramTheHolderStartedDoesNotKeepTheLock) {
  std::optional<AgentLock> lock(std::in_place, file());
  // `cat` lives for as long as its input is open, with every descriptor not closed on exec.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  base::UniqueFd input(ends[0]);
  base::UniqueFd feed(ends[1]);
  posix_spawn_file_actions_t actions;
  ASSERT_EQ(posix_spawn_file_actions_init(&actions), 0);
  ASSERT_EQ(posix_spawn_file_actions_adddup2(&actions, input.get(), STDIN_FILENO), 0);
  pid_t child = -1;
  char cat[] = "cat";
  char* const argv[] = {cat, nullptr};
  ASSERT_EQ(::posix_spawnp(&child, "cat", &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  input.reset();

  lock.reset();
  EXPECT_EQ(refusal(), std::nullopt) << "the child holds the lock";

  feed.reset();
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
}

TEST_F(AgentLockTest, AnythingButAFileOfItsOwnInItsPlaceFailsAtOnce) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> lay;
  };
  const Case cases[] = {
      {"no folder", [](const auto& path) { std::filesystem::remove_all(path.parent_path()); }},
      {"a folder", [](const auto& path) { testing::lay_not_a_file(path, false); }},
      // Not opened for a writer that never comes.
      {"a FIFO", [](const auto& path) { testing::lay_not_a_file(path, true); }},
      {"a link to a file", [](const auto& path) {
         write_file(path.parent_path() / "elsewhere", "");
         std::filesystem::create_symlink("elsewhere", path);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TempDir dir;
    const std::filesystem::path path = dir.path() / "agent" / "agent.lock";
    std::filesystem::create_directories(path.parent_path());
    c.lay(path);
    try {
      const AgentLock lock(path);
      ADD_FAILURE() << "taken";
    } catch (const HostFault& failure) {
      EXPECT_NE(std::string(failure.what()).find(path.string()), std::string::npos) << failure.what();
    }
  }
}

}  // namespace
}  // namespace vandrel::local
