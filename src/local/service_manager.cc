#include "local/service_manager.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

// Written here rather than taken from the service manager's library: the protocol is one
// sendto(), and the library would bring six more shared libraries into every idle agent and send
// with a call that blocks while nobody reads the socket.

namespace vandrel::local {

ServiceManagerSocket ServiceManagerSocket::from_environment() {
  const char* named = std::getenv("NOTIFY_SOCKET");
  const std::string address = named != nullptr ? named : "";
  // The server and the one-shot script would otherwise send to it as well, and be refused as not
  // the service's main process.
  ::unsetenv("NOTIFY_SOCKET");
  return ServiceManagerSocket(address);
}

ServiceManagerSocket::ServiceManagerSocket(std::string_view address) {
  const bool path = address.starts_with('/');
  const bool abstract = address.starts_with('@') && address.size() > 1;
  // A path needs its terminating zero in the address; an abstract name has none.
  if ((!path && !abstract) || address.size() + (path ? 1 : 0) > sizeof address_.sun_path) return;
  socket_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket_) return;
  address_.sun_family = AF_UNIX;
  std::memcpy(address_.sun_path, address.data(), address.size());
  if (abstract) address_.sun_path[0] = '\0';
  length_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + (path ? 1 : 0));
}

[[gnu::hot]] void ServiceManagerSocket::notify(std::string_view message) const {
  if (length_ == 0) return;
  // Dropped when it cannot go: the result is not looked at.
  [[maybe_unused]] const ssize_t sent = ::sendto(socket_.get(), message.data(), message.size(),
                                                 MSG_DONTWAIT | MSG_NOSIGNAL,
                                                 reinterpret_cast<const sockaddr*>(&address_), length_);
}

}  // namespace vandrel::local
