// SHA-256 of a large file's pieces on a thread of its own, while the caller receives and writes the
// next piece: on a machine with a second core, hashing a file as it arrives costs the transfer
// no time (SHA-256 runs at about the speed the link and the disk take the bytes, so hashing inline
// would add its whole time to theirs).
//
// update() waits until the piece before is hashed, then hands `piece` over and returns: the caller
// must leave the bytes of `piece` unchanged until its next update() or finish() returns, so two
// buffers taken in turn keep both busy. The destructor waits for the piece under way. Used by one
// caller thread.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

#include "link/signatures.h"

namespace vandrel::link {

class BackgroundSha256 {
 public:
  BackgroundSha256();
  ~BackgroundSha256();
  BackgroundSha256(const BackgroundSha256&) = delete;
  BackgroundSha256& operator=(const BackgroundSha256&) = delete;

  void update(std::string_view piece);
  // The digest of every piece handed over.
  Sha256Digest finish();

 private:
  void hash_pieces();
  void wait_until_idle(std::unique_lock<std::mutex>& lock);

  Sha256 hash_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string_view piece_;
  bool busy_ = false;
  bool ending_ = false;
  // A failure of the hash on the worker, passed to the caller at its next call.
  std::exception_ptr failure_;
  std::thread worker_;  // last: it starts once everything above is ready
};

}  // namespace vandrel::link
