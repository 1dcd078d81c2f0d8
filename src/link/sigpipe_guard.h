// Keeps a write to a socket whose peer has gone from ending the process with SIGPIPE.
//
// While a guard lives, SIGPIPE is blocked in the calling thread only; when it goes, a SIGPIPE that
// arose meanwhile is taken off the thread and the old signal mask comes back. The process-wide
// disposition of SIGPIPE is never touched, and errno survives the guard's end.
#pragma once

#include <csignal>

namespace vandrel::link {

class SigpipeGuard {
 public:
  SigpipeGuard();
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_mask_{};
  bool was_pending_ = false;
};

}  // namespace vandrel::link
