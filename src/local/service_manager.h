// Messages to the service manager that started the agent ("READY=1", "WATCHDOG=1", "STATUS=...").
//
// They go to the socket that NOTIFY_SOCKET names, through libsystemd; without NOTIFY_SOCKET (the
// agent started by hand, or by a manager that does not listen) nothing is sent and nothing fails.
// A message that cannot be sent is dropped: the service manager's view is no reason to stop.
#pragma once

#include <string_view>

namespace vandrel::local {

void notify_service_manager(std::string_view message);

}  // namespace vandrel::local
