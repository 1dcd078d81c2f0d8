#include "agent/state_publisher.h"

#include <unistd.h>

#include <exception>
#include <utility>

#include "local/replacement_file.h"
#include "local/state_file.h"

namespace vandrel::agent {

StatePublisher::StatePublisher(std::filesystem::path status_file, std::filesystem::path metrics_file,
                               std::function<TimePoint()> clock, Notify notify)
    : status_file_(std::move(status_file)),
      metrics_file_(std::move(metrics_file)),
      clock_(std::move(clock)),
      notify_(std::move(notify)) {}

[[gnu::hot]] void StatePublisher::publish(const AgentState& state, bool rewrite) {
  const TimePoint now = clock_();
  // An unchanged state is written again all the same once the last publication is due: the time
  // of writing (and what is counted from it) stays fresh, and tells a live agent from a hung one.
  if (!rewrite && published_ && !differs_in_substance(state, *published_)) {
    // A clock set back counts as due, so that publication never stops.
    if (now >= published_at_ && now - published_at_ < kRoutineInterval) return;
  }
  write(state, now);
}

void StatePublisher::write(const AgentState& state, TimePoint now) {
  published_ = state;
  published_at_ = now;
  std::string failure;
  try {
    local::write_state_file(status_file_, status_json(state, now));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!metrics_file_.empty()) {
    try {
      local::write_state_file(metrics_file_, prometheus_text(state, now));
    } catch (const std::exception& e) {
      // Each file that failed is named.
      failure += (failure.empty() ? "" : "; ") + std::string(e.what());
    }
  }
  if (notify_) notify_("STATUS=" + status_line(state));
  if (!failure.empty()) {
    leftovers_ = true;
  } else if (leftovers_) {
    // A write that failed may have left its new file behind under its temporary name, which a
    // disk that could not be written to could not remove then: they go at the first writes that
    // work, or at the next ones should a removal fail too.
    clear_leftovers();
  }
  report_failure(failure);
}

void StatePublisher::clear_leftovers() {
  const bool status_clear = local::remove_leftovers(status_file_.parent_path());
  const bool metrics_clear = metrics_file_.empty() || local::remove_leftovers(metrics_file_.parent_path());
  leftovers_ = !status_clear || !metrics_clear;
}

void StatePublisher::report_failure(const std::string& text) {
  if (text == last_failure_) return;
  last_failure_ = text;
  if (text.empty()) return;
  const std::string line = "vandrel_agent: state not published: " + text + "\n";
  [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace vandrel::agent
