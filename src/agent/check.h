// The installation check ("--check"): reads what the agent reads at its start and in each service
// pass (the config's level line, the logs folder, the server settings, the trust file, the patch
// journal and the memory of a rolled-back patch), judges it as the agent would, and reports it to
// an operator. With `online` it also asks each configured vandrel for the main vandrel once, over
// the same link as discovery.
//
// Findings go to `out` one per line ("area: what was found"), problems to `err` ("check: area:
// ..."; "check: warning: ..." for what works today but will not for long, or wants an operator's
// look). It writes no file, writes no log record and never runs the server's control program;
// only env.installation, env.clock, env.connector and env.server_name are used. Returns true when
// all is well: every file readable as the agent needs it, at least one vandrel to ask, every
// certificate of the trust file valid now, and (online) every asked vandrel answering, at least
// one of them with a main record, and no main record without the IP and PORT a sync run connects
// to.
#pragma once

#include <ostream>

#include "agent/environment.h"

namespace vandrel::agent {

bool check_installation(const Environment& env, bool online, std::ostream& out, std::ostream& err);

}  // namespace vandrel::agent
