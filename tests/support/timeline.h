// One ordered account of what an agent under test caused (requests its vandrels read, runs of its
// programs, sleeps) with the agent log's records placed where they were written: every event is
// stamped with the number of log lines at its moment. The agent and its doubles work on one
// thread, so that order is exact. Records that an agent log gathers to write many at once count
// as made when they are gathered: they stand where they were made, not where they were written.
#pragma once

#include <filesystem>
#include <functional>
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

  // How many records the agent log holds, made and not yet written, at each event.
  void count_held_records_with(std::function<std::size_t()> held) { held_records_ = std::move(held); }

  void add(std::string_view event);
  // Replaces `path` by `name` wherever it occurs in lines(), to keep temporary paths out of
  // expected values.
  void abbreviate(const std::filesystem::path& path, std::string name);

  // The events and the log records ("LEVEL message"), in the order they happened.
  std::vector<std::string> lines() const;

 private:
  const AgentTree& tree_;
  std::function<std::size_t()> held_records_;
  // Each event with the number of log records made before it.
  std::vector<std::pair<std::size_t, std::string>> events_;
  std::vector<std::pair<std::string, std::string>> abbreviations_;
};

}  // namespace vandrel::testing
