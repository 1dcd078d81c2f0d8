// Finding the main vandrel.

#include "agent/vandrel_agent.h"

namespace vandrel::agent {

void VandrelAgent::connect_vandrel() {
  // Asking the configured vandrels needs the vandrel link, which is not wired in yet: until then
  // no main record is ever found and the pass only keeps its pace.
}

}  // namespace vandrel::agent
