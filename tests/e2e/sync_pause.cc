// A shim the power-cut test preloads into the agent's process (LD_PRELOAD), so that the test can
// copy the agent's disk right before and right after each call that makes data durable (fsync,
// fdatasync, syncfs). With the kernel's background writeback held off, those calls are the only
// moments at which the disk's content changes, so copies taken there see every content the disk
// passes through between two calls of the agent.
//
// At each such point the calling thread writes one byte to the FIFO that VANDREL_SYNC_PAUSE_TELL
// names ('b' before the call, 'a' after it) and waits for one byte from the FIFO that
// VANDREL_SYNC_PAUSE_RESUME names; meanwhile the
// test stops the whole process, copies the disk and lets it go on. Both variables and LD_PRELOAD
// are taken out of the environment at load, so that the programs the agent starts run without the
// shim. Without the variables every call passes straight through. Built without sanitizers and
// linked to nothing of the agent's.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

int tell_fd = -1;
int resume_fd = -1;

__attribute__((constructor)) void open_fifos() {
  const char* tell = std::getenv("VANDREL_SYNC_PAUSE_TELL");
  const char* resume = std::getenv("VANDREL_SYNC_PAUSE_RESUME");
  if (tell != nullptr && resume != nullptr) {
    // The test holds both FIFOs open for reading and writing, so neither open waits.
    tell_fd = ::open(tell, O_WRONLY | O_CLOEXEC);
    resume_fd = ::open(resume, O_RDONLY | O_CLOEXEC);
  }
  ::unsetenv("VANDREL_SYNC_PAUSE_TELL");
  ::unsetenv("VANDREL_SYNC_PAUSE_RESUME");
  ::unsetenv("LD_PRELOAD");
}

// `byte` says where: 'b' before the call, 'a' after it.
void pause_here(char byte) {
  if (tell_fd < 0 || resume_fd < 0) return;
  const int saved = errno;
  while (::write(tell_fd, &byte, 1) < 0 && errno == EINTR) {
  }
  while (::read(resume_fd, &byte, 1) < 0 && errno == EINTR) {
  }
  errno = saved;
}

template <typename Function>
Function real(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

// The call between two pauses, its errno kept.
template <typename Function>
int paused_around(Function function, int fd) {
  pause_here('b');
  const int result = function(fd);
  const int error = errno;
  pause_here('a');
  errno = error;
  return result;
}

}  // namespace

extern "C" int fsync(int fd) {
  static const auto call = real<int (*)(int)>("fsync");
  return paused_around(call, fd);
}

extern "C" int fdatasync(int fd) {
  static const auto call = real<int (*)(int)>("fdatasync");
  return paused_around(call, fd);
}

extern "C" int syncfs(int fd) {
  static const auto call = real<int (*)(int)>("syncfs");
  return paused_around(call, fd);
}
