#include "agent/operator_commands.h"

#include <unistd.h>

#include <array>
#include <csignal>
#include <exception>
#include <optional>
#include <string>

#include "agent/render.h"
#include "local/agent_lock.h"
#include "local/failed_patch.h"
#include "local/operator_requests.h"

namespace vandrel::agent {

namespace {

// SIGINT, SIGHUP and SIGTERM noted instead of ending the process, for as long as one lives.
class InterruptWatch {
 public:
  InterruptWatch() {
    caught_ = 0;
    struct sigaction action {};
    action.sa_handler = [](int) { caught_ = 1; };
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &action, &saved_[i]);
  }
  ~InterruptWatch() {
    for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &saved_[i], nullptr);
  }
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;
  bool happened() const { return caught_ != 0; }

 private:
  static constexpr std::array<int, 3> kSignals = {SIGINT, SIGHUP, SIGTERM};
  static inline volatile std::sig_atomic_t caught_ = 0;
  std::array<struct sigaction, 3> saved_{};
};

bool asked_by_root(std::ostream& err, std::string_view what) {
  if (::geteuid() == 0) return true;
  err << "vandrel_agent: only root may " << what << '\n';
  return false;
}

}  // namespace

int ask_for_rollback(const local::Installation& installation, const CommandClock& clock, std::ostream& out,
                     std::ostream& err) {
  if (!asked_by_root(err, "ask the agent to undo a patch")) return 1;
  const local::OperatorRequests requests(installation.requests_folder());
  try {
    std::optional<std::string> holder = local::lock_holder(installation.agent_lock_file());
    if (!holder) {
      out << "no agent runs on this installation: nothing was changed\n";
      return 1;
    }
    std::string busy;
    const std::optional<local::OperatorRequest> request = requests.ask(busy);
    if (!request) {
      out << busy << ": nothing was changed\n";
      return 1;
    }
    out << "asked the agent (process id " << (holder->empty() ? std::string("not known yet") : *holder)
        << ") to undo the last kept patch; it takes the request at its next poll\n";
    out.flush();
    // An operator who gives up (an interrupt, a hang-up, a stop) takes back what no agent took.
    const InterruptWatch interrupted;
    const SteadyTime started = clock.steady();
    SteadyTime last_look_at_lock = started;
    for (;;) {
      if (const std::optional<local::OperatorAnswer> answer = requests.answer_to(*request)) {
        out << render_bare_text(answer->text) << '\n';
        requests.forget_answer(*request);
        return answer->exit_status;
      }
      if (interrupted.happened()) {
        if (requests.withdraw(*request)) {
          out << "interrupted before the agent took the request: it is taken back, nothing was changed\n";
        } else {
          out << "interrupted: the agent has taken the request and goes on with the undo (its log and "
                 "status.json say how it went)\n";
        }
        return 1;
      }
      const SteadyTime now = clock.steady();
      if (now - last_look_at_lock >= std::chrono::seconds(1)) {
        last_look_at_lock = now;
        // A request taken is finished by the agent the service manager starts again; one never
        // taken would wait for an agent that may not come.
        if (!local::lock_holder(installation.agent_lock_file()) && requests.withdraw(*request)) {
          out << "the agent ended before it took the request: nothing was changed\n";
          return 1;
        }
      }
      if (now - started >= kLongestRollbackWait) {
        if (requests.withdraw(*request)) {
          out << "the agent did not take the request within " << kLongestRollbackWait.count()
              << " minutes (a patch or a model sync under way, or its polls held up): it is taken back, "
                 "nothing was changed\n";
        } else {
          out << "no answer within " << kLongestRollbackWait.count()
              << " minutes; the agent has taken the request and goes on with the undo (its log and status.json "
                 "say how it went)\n";
        }
        return 1;
      }
      clock.sleep(clock.look_every);
    }
  } catch (const std::exception& failure) {
    err << "vandrel_agent: cannot ask the agent: " << failure.what() << '\n';
    return 1;
  }
}

int retry_failed(const local::Installation& installation, std::ostream& out, std::ostream& err) {
  if (!asked_by_root(err, "let a failed patch be tried again")) return 1;
  try {
    local::FailedPatchFile file(installation.failed_patch_memory());
    const local::FailedPatches memory = file.read();
    if (!memory.problem.empty()) {
      file.clear();
      out << render_bare_text(memory.problem) << "; it is removed: every patch may be tried again\n";
      return 0;
    }
    if (memory.patches.empty()) {
      out << "no failed patch is remembered: nothing to forget\n";
      return 0;
    }
    file.clear();
    for (const local::FailedPatch& failed : memory.patches) {
      out << "forgot failed patch " << render_bare_text(failed.patch_time) << " (" << render_bare_text(failed.reason)
          << "): the vandrel's offer of it is fetched again\n";
    }
    return 0;
  } catch (const std::exception& failure) {
    err << "vandrel_agent: cannot forget the failed patch: " << failure.what() << '\n';
    return 1;
  }
}

}  // namespace vandrel::agent
