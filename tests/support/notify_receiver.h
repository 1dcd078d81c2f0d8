// A service manager's end of the notification socket, for tests: a datagram socket bound in a fresh
// folder (or in the abstract namespace) that gathers what is sent to it.
#pragma once

#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "support/temp_dir.h"

namespace vandrel::testing {

class NotifyReceiver {
 public:
  enum class Kind { path, abstract };
  // `queue`: the socket's receive buffer in bytes, 0 for the system's default.
  explicit NotifyReceiver(Kind kind = Kind::path, int queue = 0);

  // The address as NOTIFY_SOCKET names it.
  const std::string& address() const { return address_; }
  // Every message that arrived since the last call, in order.
  std::vector<std::string> received() const;

 private:
  TempDir dir_;
  std::string address_;
  base::UniqueFd socket_;
};

}  // namespace vandrel::testing
