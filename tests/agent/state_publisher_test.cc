// When the agent's state is published, and how: at once on a change of substance, otherwise at
// most every thirty seconds and at least as often as it is offered, each file replaced whole.

#include "agent/state_publisher.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "support/fake_clock.h"
#include "support/private_mounts.h"
#include "support/temp_dir.h"

namespace vandrel::agent {
namespace {

using std::chrono::seconds;
using testing::read_file;

class StatePublisherTest : public ::testing::Test {
 protected:
  StatePublisherTest() {
    std::filesystem::create_directories(metrics_folder());
    state_.version = "0.1.0";
    state_.started = clock_.now();
  }

  std::filesystem::path status_file() const { return dir_.path() / "status.json"; }
  std::filesystem::path metrics_folder() const { return dir_.path() / "metrics"; }
  std::filesystem::path metrics_file() const { return metrics_folder() / "vandrel_agent.prom"; }
  StatePublisher publisher() {
    return StatePublisher(status_file(), metrics_file(), clock_.as_clock(),
                          [this](std::string_view message) { notes_.emplace_back(message); });
  }
  // What the files say of the last poll: the record of each publication.
  std::string published_poll() const {
    const std::string json = read_file(status_file());
    const std::size_t at = json.find("\"last_poll_at\": ");
    return json.substr(at, json.find('\n', at) - at);
  }

  testing::TempDir dir_;
  testing::FakeClock clock_{testing::local_time(2026, 12, 16, 11, 0)};
  AgentState state_;
  std::vector<std::string> notes_;
};

TEST_F(StatePublisherTest, ChangesOfSubstanceGoOutAtOnceRoutineOnesEveryThirtySecondsAtMost) {
  StatePublisher published = publisher();
  published.publish(state_);
  ASSERT_TRUE(std::filesystem::exists(status_file()));
  ASSERT_TRUE(std::filesystem::exists(metrics_file()));
  EXPECT_EQ(notes_, (std::vector<std::string>{"STATUS=main vandrel none, patch time none, last poll none"}));

  // Polls every second: the first one is published with the next report that is due.
  for (int second = 1; second <= 65; ++second) {
    clock_.advance(seconds(1));
    state_.last_poll = clock_.now();
    ++state_.sync_runs;
    published.publish(state_);
    if (second == 29) {
      EXPECT_EQ(published_poll(), "\"last_poll_at\": null,");
    }
  }
  // Published at 30 s and 60 s after the first publication, not in between.
  EXPECT_EQ(notes_.size(), 3u);
  EXPECT_EQ(published_poll(), "\"last_poll_at\": \"2026-12-16T11:01:00.000Z\",");

  // A new main vandrel goes out at once; the same state again waits 30 s, then goes out with its
  // time of writing refreshed.
  clock_.advance(seconds(1));
  state_.main_vandrel = "10.0.0.5:7000";
  published.publish(state_);
  EXPECT_EQ(notes_.size(), 4u);
  EXPECT_NE(read_file(status_file()).find("\"main_vandrel\": \"10.0.0.5:7000\""), std::string::npos);
  clock_.advance(seconds(29));
  published.publish(state_);
  EXPECT_EQ(notes_.size(), 4u);
  EXPECT_NE(read_file(status_file()).find("\"written_at\": \"2026-12-16T11:01:06.000Z\""), std::string::npos);
  clock_.advance(seconds(1));
  published.publish(state_);
  EXPECT_EQ(notes_.size(), 5u);
  EXPECT_NE(read_file(status_file()).find("\"written_at\": \"2026-12-16T11:01:36.000Z\""), std::string::npos);
  EXPECT_NE(read_file(metrics_file()).find("vandrel_agent_state_written_timestamp_seconds 1797418896.000\n"),
            std::string::npos);
}

// Each version is a new file put in the place of the last by one rename: the name status.json is
// never created, written or truncated, only moved to (as the kernel reports what happens in the
// folder), and a reader that opened a version reads that version whole however many follow.
TEST_F(StatePublisherTest, AReaderAlwaysFindsAWholeFile) {
  StatePublisher published = publisher();
  state_.last_error = std::string(4000, 'e');
  state_.last_error_at = clock_.now();
  published.publish(state_);
  const std::string first = read_file(status_file());
  std::ifstream held(status_file(), std::ios::binary);
  ASSERT_TRUE(held);

  const base::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  ASSERT_TRUE(watch);
  ASSERT_GE(::inotify_add_watch(watch.get(), dir_.path().c_str(),
                                IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_ATTRIB),
            0);
  state_.last_error = "short";
  published.publish(state_);

  std::vector<std::string> on_the_name;
  alignas(inotify_event) char events[16384];
  const ssize_t got = ::read(watch.get(), events, sizeof events);
  for (ssize_t at = 0; at < got;) {
    const auto* event = reinterpret_cast<const inotify_event*>(events + at);
    if (event->len > 0 && std::string(event->name) == "status.json") {
      on_the_name.push_back((event->mask & IN_MOVED_TO) != 0 ? "moved to" : "touched in place");
    }
    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
  }
  EXPECT_EQ(on_the_name, std::vector<std::string>{"moved to"});

  const std::string read_from_held{std::istreambuf_iterator<char>(held), std::istreambuf_iterator<char>()};
  EXPECT_EQ(read_from_held, first);
  EXPECT_NE(read_file(status_file()).find("\"last_error\": \"short\",\n"), std::string::npos);
  struct stat after {};
  ASSERT_EQ(::stat(status_file().c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 0777, 0644u);
  // No file of the writing is left beside them.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"metrics", "status.json"}));
}

TEST_F(StatePublisherTest, AFolderThatTakesNoFileIsSaidOnceAndDisturbsNothing) {
  if (!testing::PrivateMount::available()) GTEST_SKIP() << "needs root for a read-only mount";
  StatePublisher published = publisher();
  published.publish(state_);
  {
    const testing::PrivateMount read_only = testing::PrivateMount::read_only(metrics_folder());
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) {
      state_.last_error = "error " + std::to_string(i);
      state_.last_error_at = clock_.now();
      EXPECT_NO_THROW(published.publish(state_));
    }
    const std::string reports = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(reports.find("vandrel_agent: state not published: "), 0u) << reports;
    EXPECT_EQ(std::count(reports.begin(), reports.end(), '\n'), 1) << reports;
    // The status file went on being written.
    EXPECT_NE(read_file(status_file()).find("\"last_error\": \"error 2\""), std::string::npos);
  }
  state_.last_error = "after";
  published.publish(state_);
  EXPECT_NE(read_file(metrics_file()).find("vandrel_agent_errors_total"), std::string::npos);

  // When neither file can be written, the report names both.
  {
    const testing::PrivateMount read_only = testing::PrivateMount::read_only(dir_.path());
    ::testing::internal::CaptureStderr();
    state_.main_vandrel = "10.0.0.5:7000";
    published.publish(state_);
    const std::string report = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(report, "vandrel_agent: state not published: cannot create a new file for " + status_file().string() +
                          ": Read-only file system; cannot create a new file for " + metrics_file().string() +
                          ": Read-only file system\n");
  }
}

}  // namespace
}  // namespace vandrel::agent
