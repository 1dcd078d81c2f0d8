#include "link/sigpipe_guard.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace vandrel::link {
namespace {

sigset_t only_sigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

bool sigpipe_pending() {
  sigset_t pending;
  sigemptyset(&pending);
  return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

SigpipeGuard::SigpipeGuard() {
  const sigset_t block = only_sigpipe();
  was_pending_ = sigpipe_pending();
  pthread_sigmask(SIG_BLOCK, &block, &old_mask_);
}

SigpipeGuard::~SigpipeGuard() {
  const int saved_errno = errno;
  // A SIGPIPE that was pending before the guard is not ours to take; signals do not queue, so the
  // one raised by our write, if any, is merged into it and stays for its owner.
  if (!was_pending_ && sigpipe_pending()) {
    const sigset_t wanted = only_sigpipe();
    const timespec no_wait{0, 0};
    while (sigtimedwait(&wanted, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  errno = saved_errno;
}

}  // namespace vandrel::link
