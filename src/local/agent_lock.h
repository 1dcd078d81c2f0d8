// One agent process per installation: a lock on a file of the agent's own, taken before the agent
// reads or writes anything else and held for the life of the process.
//
// The lock belongs to the open file (an OFD lock over the whole file), not to a process or a
// name: the kernel lets it go when the process ends, however it ends (SIGKILL included), and since
// the file is opened close-on-exec no program the agent starts (the server, the one-shot script)
// goes on holding it after the agent has gone. Once taken, the file holds the holder's process id
// and a newline, for the refusal of the next process. A process that looks in the instant between
// another's taking the lock and writing its id finds the id of an earlier holder, or none.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <stdexcept>

#include "base/unique_fd.h"

namespace vandrel::local {

// Another process holds the lock: the text names it by its process id and names the file.
class AgentRunning : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The process id of the agent process that holds the lock on `file` (as its file says it; "" when
// it does not say yet), or nullopt when none holds it. Changes nothing. Throws HostFault when the
// file is there but cannot be looked at.
std::optional<std::string> lock_holder(const std::filesystem::path& file);

class AgentLock {
 public:
  // Takes the lock on `file`, made when missing. Throws AgentRunning when another holds it, and
  // HostFault when the file cannot be opened (no folder, anything but a regular file there) or
  // locked or written.
  explicit AgentLock(const std::filesystem::path& file);
  AgentLock(const AgentLock&) = delete;
  AgentLock& operator=(const AgentLock&) = delete;
  ~AgentLock() = default;

 private:
  base::UniqueFd fd_;
};

}  // namespace vandrel::local
