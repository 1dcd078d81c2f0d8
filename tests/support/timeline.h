// One ordered account of what an agent under test caused (requests its vandrels read, runs of its
// programs, sleeps) with the agent log's records placed where they were written: every event is
// stamped with the number of log lines at its moment. The agent and its doubles work on one
// thread, so that order is exact.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vandrel::testing {

class AgentTree;

class Timeline {
 public:
  // The records merged in are those of `tree`'s agent log; `tree` must outlive the timeline.
  explicit Timeline(const AgentTree& tree) : tree_(tree) {}

  void add(std::string_view event);
  // Replaces `path` by `name` wherever it occurs in lines(), to keep temporary paths out of
  // expected values.
  void abbreviate(const std::filesystem::path& path, std::string name);

  // The events and the log records ("LEVEL message"), in the order they happened.
  std::vector<std::string> lines() const;

 private:
  const AgentTree& tree_;
  // Each event with the number of log lines written before it.
  std::vector<std::pair<std::size_t, std::string>> events_;
  std::vector<std::pair<std::string, std::string>> abbreviations_;
};

}  // namespace vandrel::testing
