// Messages to the service manager that started the agent ("READY=1", "WATCHDOG=1", "STATUS=...").
//
// Each is one datagram on the AF_UNIX socket that NOTIFY_SOCKET names (a path, or "@" and a name in
// the abstract namespace): the protocol the service manager documents as a stable interface. The
// address is taken from the environment once and removed from it, so that no program the agent
// starts inherits it. A message never blocks the agent: one that cannot go at once (nobody reads
// the socket, it is gone, its queue is full) is dropped, since the manager's view is no reason to
// stop. Without an address (the agent started by hand) nothing is sent and nothing fails.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string_view>

#include "base/unique_fd.h"

namespace vandrel::local {

class ServiceManagerSocket {
 public:
  // The socket NOTIFY_SOCKET names, which is then unset. An address that is neither a path nor
  // abstract, or too long for a socket address, means no socket.
  static ServiceManagerSocket from_environment();
  // The socket at `address` (same forms; empty: none).
  explicit ServiceManagerSocket(std::string_view address);

  // Sends `message` without waiting; drops it when it cannot go at once.
  void notify(std::string_view message) const;

 private:
  sockaddr_un address_{};
  socklen_t length_ = 0;  // 0: no socket to send to
  base::UniqueFd socket_;
};

}  // namespace vandrel::local
