// One ordered account of what an agent under test caused (requests its vandrel read, runs of
// test programs, sleeps) with the agent log's records placed where they were written: every event
// is stamped with the number of log lines at its moment. The agent works on one thread and blocks
// on every exchange, run and sleep, so that order is exact. Events may come from any thread and,
// through note(), from shell scripts.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/agent_fixture.h"

namespace vandrel::testing {

class Timeline {
 public:
  // `events_file` is created empty; the records merged in are those of `tree`'s agent log.
  // `tree` must outlive the timeline.
  Timeline(std::filesystem::path events_file, const AgentTree& tree);

  void add(std::string_view event);
  // Shell code that defines `note WORDS...`, adding the words as one event.
  std::string shell_note_function() const;
  // Replaces `path` by `name` wherever it occurs in lines(), to keep temporary paths out of
  // expected values.
  void abbreviate(const std::filesystem::path& path, std::string name);

  // The events and the log records ("LEVEL message"), in the order they happened.
  std::vector<std::string> lines() const;

 private:
  std::filesystem::path events_file_;
  const AgentTree& tree_;
  std::vector<std::pair<std::string, std::string>> abbreviations_;
  mutable std::mutex mutex_;
};

// A path in single quotes for shell code.
std::string shell_quoted(std::string_view text);

}  // namespace vandrel::testing
