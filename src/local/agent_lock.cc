#include "local/agent_lock.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/regular_file.h"
#include "base/system_error.h"
#include "local/file_io.h"

namespace vandrel::local {
namespace {

// The holder's process id as its file says it: the digits of its first line, or empty text.
std::string holder_of(int fd) {
  char text[32];
  const ssize_t got = ::pread(fd, text, sizeof text, 0);
  std::string pid;
  for (ssize_t i = 0; i < got && text[i] >= '0' && text[i] <= '9'; ++i) pid += text[i];
  return pid;
}

}  // namespace

std::optional<std::string> lock_holder(const std::filesystem::path& file) {
  std::string reason;
  const base::UniqueFd fd = base::open_regular_file(file, O_RDONLY | O_NOFOLLOW, reason);
  if (!fd) {
    if (!std::filesystem::exists(std::filesystem::symlink_status(file))) return std::nullopt;
    throw HostFault("cannot open the agent's lock file " + file.string() + ": " + reason);
  }
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (::fcntl(fd.get(), F_OFD_GETLK, &whole) != 0) throw HostFault(base::errno_text("cannot look at the lock of", file, errno));
  if (whole.l_type == F_UNLCK) return std::nullopt;
  return holder_of(fd.get());
}

AgentLock::AgentLock(const std::filesystem::path& file) {
  std::string reason;
  // Made when missing, never through a link; a process that is refused below leaves the file as
  // it found it.
  fd_ = base::open_regular_file(file, O_RDWR | O_CREAT | O_NOFOLLOW, reason, 0644);
  if (!fd_) throw HostFault("cannot open the agent's lock file " + file.string() + ": " + reason);

  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;  // from the start, to the end however long the file grows
  if (::fcntl(fd_.get(), F_OFD_SETLK, &whole) != 0) {
    if (errno != EAGAIN && errno != EACCES) throw HostFault(base::errno_text("cannot lock", file, errno));
    const std::string pid = holder_of(fd_.get());
    throw AgentRunning("another agent process runs on this installation (" +
                       (pid.empty() ? std::string("its process id is not known yet") : "process id " + pid) +
                       "); it holds " + file.string());
  }

  // The id goes over the start of the earlier one before the rest is cut off: once the file has
  // held an id, a process refused meanwhile finds one in its first line, never an empty file.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (!write_all(fd_.get(), pid) || ::ftruncate(fd_.get(), static_cast<off_t>(pid.size())) != 0) {
    throw HostFault(base::errno_text("cannot write the process id into", file, errno));
  }
}

}  // namespace vandrel::local
