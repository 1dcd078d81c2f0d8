#include "agent/operator_commands.h"

#include <unistd.h>

#include <exception>
#include <optional>
#include <string>

#include "agent/render.h"
#include "local/agent_lock.h"
#include "local/failed_patch.h"
#include "local/operator_requests.h"

namespace vandrel::agent {

namespace {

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
    const SteadyTime started = clock.steady();
    SteadyTime last_look_at_lock = started;
    for (;;) {
      clock.sleep(clock.look_every);
      if (const std::optional<local::OperatorAnswer> answer = requests.answer_to(*request)) {
        out << render_bare_text(answer->text) << '\n';
        std::error_code ignored;
        std::filesystem::remove(requests.answer_file(), ignored);
        return answer->exit_status;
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
        out << "no answer within " << kLongestRollbackWait.count()
            << " minutes; the agent goes on with the undo (its log and status.json say how it went)\n";
        return 1;
      }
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
