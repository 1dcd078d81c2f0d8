// The process entry: builds the one agent with the real environment and runs it for ever.
//
// Nothing configures it from outside: no arguments, no environment variables. A failure while the
// agent is built ends the process with a report on standard error and exit status 1.

#include <cstdio>
#include <exception>

#include "agent/environment.h"
#include "agent/vandrel_agent.h"
#include "link/connection.h"

#ifndef VANDREL_SERVER_NAME
#error "VANDREL_SERVER_NAME must be set by the build"
#endif

int main() {
  vandrel::link::ignore_sigpipe();
  try {
    vandrel::agent::VandrelAgent agent(vandrel::agent::production_environment(VANDREL_SERVER_NAME));
    agent.SvcDoRun();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "vandrel_agent: cannot start: %s\n", failure.what());
    return 1;
  }
  return 0;
}
