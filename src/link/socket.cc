#include "link/socket.h"

#include "base/system_error.h"
#include "base/utf8.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace vandrel::link {

Socket make_tcp_socket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) {
    throw std::runtime_error("cannot create a TCP socket: " + base::system_error_text(errno));
  }
  Socket socket(fd);
  set_no_delay(fd);
  return socket;
}

void set_non_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    throw std::runtime_error("cannot make a socket non-blocking: " + base::system_error_text(errno));
  }
}

void set_blocking_within(int fd, std::chrono::milliseconds limit) {
  // A time-out of zero would mean no limit at all to the socket.
  limit = std::max(limit, std::chrono::milliseconds(1));
  const int flags = ::fcntl(fd, F_GETFL);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
  const timeval wait{static_cast<time_t>(seconds.count()),
                     static_cast<suseconds_t>(std::chrono::duration_cast<std::chrono::microseconds>(limit - seconds).count())};
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait) != 0) {
    throw std::runtime_error("cannot set up a socket for blocking reads and writes: " + base::system_error_text(errno));
  }
}

void set_no_delay(int fd) {
  const int on = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    throw std::runtime_error("cannot set TCP_NODELAY: " + base::system_error_text(errno));
  }
}

sockaddr_in resolve_ipv4(std::string_view host, std::uint16_t port) {
  const std::string name(host);
  if (name.empty() || name.find('\0') != std::string::npos) {
    throw std::runtime_error("cannot resolve host " + base::quote_for_message(name) + ": not a host name");
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, name.c_str(), &address.sin_addr) == 1) return address;

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (status != 0 || found == nullptr) {
    const std::string reason = status == EAI_SYSTEM ? base::system_error_text(errno)
                                                    : std::string(::gai_strerror(status));
    throw std::runtime_error("cannot resolve host " + base::quote_for_message(name) + ": " + reason);
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  sockaddr_in resolved{};
  std::memcpy(&resolved, found->ai_addr, sizeof resolved);
  address.sin_addr = resolved.sin_addr;
  return address;
}

void connect_within(const Socket& socket, const sockaddr_in& address,
                    std::chrono::milliseconds limit, std::string_view peer) {
  const auto deadline = SteadyClock::now() + limit;
  const auto fail = [&](const std::string& reason) {
    return std::runtime_error("connect to " + std::string(peer) + " failed: " + reason);
  };
  sockaddr generic{};
  std::memcpy(&generic, &address, sizeof address);
  if (::connect(socket.get(), &generic, sizeof address) == 0) return;
  // A non-blocking connect goes on in the background; EINTR means the same.
  if (errno != EINPROGRESS && errno != EINTR) throw fail(base::system_error_text(errno));
  if (!wait_until_ready(socket.get(), POLLOUT, deadline)) {
    throw fail("timed out after " + std::to_string(limit.count()) + " ms");
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    throw fail(base::system_error_text(errno));
  }
  if (error != 0) throw fail(base::system_error_text(error));
}

bool wait_until_ready(int fd, short events, SteadyClock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd, events, 0};
    const auto wait_ms = std::min<long long>(left.count(), 60'000);
    const int ready = ::poll(&entry, 1, static_cast<int>(wait_ms));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) {
      throw std::runtime_error("cannot wait on a socket: " + base::system_error_text(errno));
    }
  }
}

}  // namespace vandrel::link
