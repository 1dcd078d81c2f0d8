// Publishes the agent's state: status.json in the agent directory, the metrics file in the
// metrics folder (when there is one), and the status line to the service manager.
//
// A state that differs in substance from the last one published (see differs_in_substance) goes
// out at once; any other change waits until the last publication is 30 seconds old, so that the
// routine polls of every second cost one write in thirty seconds (a replaced file costs this
// process about 0.3 ms of CPU on ext4, as much as a third of a poll). Once it is that old, a state
// is written again even unchanged, so that the time of writing in the files is never older than
// 30 seconds plus the gap between two calls of publish(). A file that cannot be written is
// said on standard error (once for each new failure text) and does not disturb the agent: the
// next publication tries again.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/state_report.h"

namespace vandrel::agent {

using Notify = std::function<void(std::string_view)>;

class StatePublisher {
 public:
  static constexpr std::chrono::seconds kRoutineInterval{30};

  // `metrics_file` empty: no metrics file. `notify` receives "STATUS=..." lines.
  StatePublisher(std::filesystem::path status_file, std::filesystem::path metrics_file,
                 std::function<TimePoint()> clock, Notify notify);

  // With `rewrite`, the files are written now whatever changed.
  void publish(const AgentState& state, bool rewrite = false);
  // Removes from the two files' folders what failed writes left under their temporary names (a
  // kill's, before this process, or this process's own); what will not go now goes after a later
  // write that works.
  void clear_leftovers();
  // Whether a publication at `now` would rewrite the files even without a change (the last one is
  // 30 seconds old, or none was made yet): a cheap look before the state is brought up to date.
  bool due(TimePoint now) const {
    return !published_ || now < published_at_ || now - published_at_ >= kRoutineInterval;
  }

 private:
  void write(const AgentState& state, TimePoint now);
  void report_failure(const std::string& text);

  std::filesystem::path status_file_;
  std::filesystem::path metrics_file_;
  std::function<TimePoint()> clock_;
  Notify notify_;
  std::optional<AgentState> published_;
  TimePoint published_at_{};
  std::string last_failure_;
  // A write failed since the leftovers of failed writes were last removed, every one of them.
  bool leftovers_ = false;
};

}  // namespace vandrel::agent
