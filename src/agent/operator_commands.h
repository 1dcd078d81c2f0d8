// The operator's commands on the patches of the agent that runs (root only; both end by
// themselves): "--rollback" asks it to undo the last kept patch (see local/operator_requests.h) and
// waits for its answer, printing what happened; "--retry-failed" forgets the patches remembered as
// failed, as removing the file does, and says which.
//
// --rollback exits 0 when the patch time before the kept patch is back and the server runs on it,
// 1 otherwise: no agent runs (nothing is changed then), a request waits already, the agent refused
// (a patch under way, nothing to undo) or the old files did not come up. It waits at most
// kLongestRollbackWait; a request that an agent that ended never took is taken back.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>

#include "agent/environment.h"
#include "local/installation.h"

namespace vandrel::agent {

inline constexpr std::chrono::minutes kLongestRollbackWait{30};

struct CommandClock {
  SteadyClock steady;
  Sleep sleep;
  std::chrono::milliseconds look_every{200};
};

int ask_for_rollback(const local::Installation& installation, const CommandClock& clock, std::ostream& out,
                     std::ostream& err);
int retry_failed(const local::Installation& installation, std::ostream& out, std::ostream& err);

}  // namespace vandrel::agent
