/*
 * Creates, configures and connects IPv4 TCP sockets under time limits. A host becomes a
 * sockaddr_in directly from dotted decimal or through getaddrinfo; connect_before then starts the
 * connect and leaves the waiting to wait_until_ready. Deadlines are judged on the clock the caller
 * passes, while the waiting runs on real time in bounded pieces, so a jump of that clock is
 * noticed after the current piece. Failures throw std::runtime_error, except that wait_until_ready
 * returns false for a passed deadline.
 */
#include "link/socket.h"

#include "base/system_error.h"
#include "base/safe_text.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

namespace vandrel::link {

// The socket is non-blocking from the start, so that connect returns at once and its deadline can
// be kept by polling. SOCK_CLOEXEC keeps the descriptor out of programs started by exec.
Socket make_tcp_socket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) {
    throw std::runtime_error("cannot create a TCP socket: " + base::system_error_text(errno));
  }
  Socket socket(fd);
  set_no_delay(fd);
  return socket;
}

// The flags are read first because F_SETFL replaces the whole set: writing O_NONBLOCK alone would
// clear the other status flags.
void set_non_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    throw std::runtime_error("cannot make a socket non-blocking: " + base::system_error_text(errno));
  }
}

namespace {

timeval socket_wait(std::chrono::milliseconds limit) {
  // A time-out of zero would mean no limit at all to the socket.
  limit = std::max(limit, std::chrono::milliseconds(1));
  // The microseconds field must stay below one million, so whole seconds are split off: 1500 ms
  // becomes 1 s and 500000 µs.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
  return timeval{static_cast<time_t>(seconds.count()),
                 static_cast<suseconds_t>(std::chrono::duration_cast<std::chrono::microseconds>(limit - seconds).count())};
}

}  // namespace

// The blocking mode stays as it is, and the limit has no effect on reads while the socket is
// non-blocking.
void set_read_limit(int fd, std::chrono::milliseconds limit) {
  const timeval wait = socket_wait(limit);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
    throw std::runtime_error("cannot set a socket's read time-out: " + base::system_error_text(errno));
  }
}

// The limit holds for each single read or write, so an exchange of several can last longer in
// total. A failure part-way leaves the settings already made in place.
void set_blocking_within(int fd, std::chrono::milliseconds limit) {
  const int flags = ::fcntl(fd, F_GETFL);
  const timeval wait = socket_wait(limit);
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

namespace {

// What a lookup of a name gave: the address, or why there is none.
struct Lookup {
  in_addr address{};
  std::string failure;  // empty on success
};

Lookup look_up_ipv4(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  Lookup lookup;
  if (status != 0 || found == nullptr) {
    // EAI_SYSTEM means that the reason is in errno; gai_strerror has the text for the other codes.
    lookup.failure = status == EAI_SYSTEM ? base::system_error_text(errno) : std::string(::gai_strerror(status));
    if (found != nullptr) ::freeaddrinfo(found);
    return lookup;
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  sockaddr_in resolved{};
  // Only the first address found is used, and it is copied out because the list is freed on
  // return.
  std::memcpy(&resolved, found->ai_addr, sizeof resolved);
  lookup.address = resolved.sin_addr;
  return lookup;
}

// A lookup on a thread of its own, shared with the caller so that whichever ends last frees it.
struct PendingLookup {
  // Guards done and lookup, which the lookup thread writes and the waiting caller reads.
  std::mutex mutex;
  std::condition_variable done_signal;
  bool done = false;
  Lookup lookup;
};

// Checks the name and fills in the address when the host is dotted decimal; false when a lookup
// is needed.
bool literal_address(const std::string& name, std::uint16_t port, sockaddr_in& address) {
  // A zero byte inside the name would end c_str() early, and a shorter name than the one given
  // would be looked up.
  if (name.empty() || name.find('\0') != std::string::npos) {
    throw std::runtime_error("cannot resolve host " + base::quote_for_message(name) + ": not a host name");
  }
  address = sockaddr_in{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  return ::inet_pton(AF_INET, name.c_str(), &address.sin_addr) == 1;
}

sockaddr_in resolved_or_fail(const std::string& name, sockaddr_in address, const Lookup& lookup) {
  if (!lookup.failure.empty()) {
    throw std::runtime_error("cannot resolve host " + base::quote_for_message(name) + ": " + lookup.failure);
  }
  address.sin_addr = lookup.address;
  return address;
}

}  // namespace

sockaddr_in resolve_ipv4(std::string_view host, std::uint16_t port) {
  const std::string name(host);
  sockaddr_in address{};
  if (literal_address(name, port, address)) return address;
  return resolved_or_fail(name, address, look_up_ipv4(name));
}

// The deadline decides when to give up; limit only appears in the message. A running getaddrinfo
// cannot be called off, so after a time-out its thread goes on by itself and its result is
// dropped.
sockaddr_in resolve_ipv4_before(std::string_view host, std::uint16_t port,
                                SteadyClock::time_point deadline, std::chrono::milliseconds limit,
                                const SteadyNow& now) {
  const std::string name(host);
  sockaddr_in address{};
  if (literal_address(name, port, address)) return address;

  const auto pending = std::make_shared<PendingLookup>();
  try {
    // The thread holds its own copy of the name and a share of pending, since it can outlive this
    // call. It looks the name up before taking the mutex, so a slow lookup never keeps the caller
    // from checking its deadline.
    std::thread([pending, name] {
      Lookup lookup = look_up_ipv4(name);
      const std::lock_guard lock(pending->mutex);
      pending->lookup = std::move(lookup);
      pending->done = true;
      pending->done_signal.notify_one();
    }).detach();
  } catch (const std::system_error& e) {
    throw std::runtime_error("cannot resolve host " + base::quote_for_message(name) +
                             ": cannot start the lookup: " + e.what());
  }
  std::unique_lock lock(pending->mutex);
  // Waited for in slices on the real clock, with the deadline judged on `now` after each.
  constexpr std::chrono::milliseconds kSlice{50};
  while (!pending->done) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now());
    if (left.count() <= 0) {
      throw std::runtime_error("cannot resolve host " + base::quote_for_message(name) + ": timed out after " +
                               std::to_string(limit.count()) + " ms");
    }
    // Waiting releases the lock, which lets the thread store its result. The loop and the
    // predicate both test done, so a signal sent before the wait began is not missed.
    pending->done_signal.wait_for(lock, std::min(left, kSlice), [&] { return pending->done; });
  }
  return resolved_or_fail(name, address, pending->lookup);
}

void connect_within(const Socket& socket, const sockaddr_in& address,
                    std::chrono::milliseconds limit, std::string_view peer) {
  connect_before(socket, address, SteadyClock::now() + limit, limit, peer);
}

void connect_before(const Socket& socket, const sockaddr_in& address, SteadyClock::time_point deadline,
                    std::chrono::milliseconds limit, std::string_view peer, const SteadyNow& now,
                    const Heartbeat& heartbeat, std::chrono::milliseconds heartbeat_interval) {
  const auto fail = [&](const std::string& reason) {
    return std::runtime_error("connect to " + std::string(peer) + " failed: " + reason);
  };
  // connect takes a pointer to the generic address type; copying the bytes avoids reading one
  // structure through a pointer to another.
  sockaddr generic{};
  std::memcpy(&generic, &address, sizeof address);
  if (::connect(socket.get(), &generic, sizeof address) == 0) return;
  // A non-blocking connect goes on in the background; EINTR means the same.
  if (errno != EINPROGRESS && errno != EINTR) throw fail(base::system_error_text(errno));
  if (!wait_until_ready(socket.get(), POLLOUT, deadline, now, heartbeat, heartbeat_interval)) {
    throw fail("timed out after " + std::to_string(limit.count()) + " ms");
  }
  // The socket polls as ready whether the connect succeeded or failed; SO_ERROR tells which, and
  // gives the reason for a failure.
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    throw fail(base::system_error_text(errno));
  }
  if (error != 0) throw fail(base::system_error_text(error));
}

// True means that poll reported something, which can be an error or a hang-up as well as the
// events asked for, so the caller's next call on the socket has to find out. The deadline is
// tested before each poll: once it has passed, the result is false even for a ready socket.
bool wait_until_ready(int fd, short events, SteadyClock::time_point deadline, const SteadyNow& now,
                      const Heartbeat& heartbeat, std::chrono::milliseconds heartbeat_interval) {
  for (;;) {
    // Rounded up, so that 0.3 ms left still waits 1 ms instead of counting as expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now());
    if (left.count() <= 0) return false;
    pollfd entry{fd, events, 0};
    // The cap keeps the cast to int in range however far off the deadline is, and has now() asked
    // again at least once a minute.
    long long wait_ms = std::min<long long>(left.count(), 60'000);
    // With 10 s left and an interval of 250 ms, each poll waits 250 ms. An interval of zero or
    // less counts as 1 ms, as zero would make the loop spin and a negative time-out would wait
    // without end.
    if (heartbeat) wait_ms = std::min<long long>(wait_ms, std::max<long long>(heartbeat_interval.count(), 1));
    const int ready = ::poll(&entry, 1, static_cast<int>(wait_ms));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) {
      throw std::runtime_error("cannot wait on a socket: " + base::system_error_text(errno));
    }
    // The heartbeat runs only after a poll that used up its wait. One cut short by a signal goes
    // round again with the time left worked out anew.
    if (ready == 0 && heartbeat) heartbeat();
  }
}

}  // namespace vandrel::link
