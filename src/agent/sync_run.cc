// One sync run against the main vandrel.

#include <stdexcept>

#include "agent/vandrel_agent.h"

namespace vandrel::agent {

void VandrelAgent::thread_sync_file() {
  throw std::runtime_error("sync run is not available in this build");
}

}  // namespace vandrel::agent
