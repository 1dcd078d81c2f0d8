#include "link/background_sha256.h"

#include <exception>
#include <utility>

namespace vandrel::link {

BackgroundSha256::BackgroundSha256() : worker_([this] { hash_pieces(); }) {}

BackgroundSha256::~BackgroundSha256() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

void BackgroundSha256::wait_until_idle(std::unique_lock<std::mutex>& lock) {
  changed_.wait(lock, [this] { return !busy_; });
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

void BackgroundSha256::update(std::string_view piece) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    wait_until_idle(lock);
    piece_ = piece;
    busy_ = true;
  }
  changed_.notify_all();
}

Sha256Digest BackgroundSha256::finish() {
  std::unique_lock<std::mutex> lock(mutex_);
  wait_until_idle(lock);
  return hash_.finish();
}

void BackgroundSha256::hash_pieces() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return busy_ || ending_; });
    // A piece handed over is hashed even when the end is asked for: its bytes are still the
    // caller's until this returns, and the destructor waits.
    if (!busy_) return;
    const std::string_view piece = piece_;
    lock.unlock();
    std::exception_ptr failure;
    try {
      hash_.update(piece);
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    failure_ = failure;
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace vandrel::link
