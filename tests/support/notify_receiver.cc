/*
 * Binds a non-blocking datagram socket at an address of its own and lets a test empty the queue
 * later. The bind makes the address exist, so the object must be built before a sender uses it;
 * received() then drains what has queued up without waiting for more.
 */
#include "support/notify_receiver.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <stdexcept>

namespace vandrel::testing {

NotifyReceiver::NotifyReceiver(Kind kind, int queue)
    : socket_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
  address_ = kind == Kind::path ? (dir_.path() / "notify").string()
                                : "@vandrel-test-notify-" + std::to_string(::getpid()) + "-" +
                                      dir_.path().filename().string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, address_.data(), address_.size());
  if (kind == Kind::abstract) address.sun_path[0] = '\0';
  // An abstract name starts with a zero byte, written over the @, and is exactly as long as this
  // length says, so only a path counts its terminator.
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size() + (kind == Kind::path ? 1 : 0));
  if (!socket_ || ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) {
    throw std::runtime_error("cannot bind the notify socket " + address_);
  }
  if (queue > 0 && ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVBUF, &queue, sizeof queue) != 0) {
    throw std::runtime_error("cannot size the notify socket's queue");
  }
}

std::vector<std::string> NotifyReceiver::received() const {
  std::vector<std::string> messages;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(socket_.get(), buffer, sizeof buffer, 0);
    // An empty queue fails with EAGAIN, which ends the loop.
    if (n < 0) return messages;
    messages.emplace_back(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace vandrel::testing
