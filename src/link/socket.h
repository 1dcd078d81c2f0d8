// IPv4 TCP sockets for the vandrel link: the owning descriptor, name resolution and waiting.
//
// Every socket made here is close-on-exec and non-blocking; waits take a deadline, counted on the
// clock `now` they are given, so that the callers can bound looking up, connecting and the
// handshake. Failures throw std::runtime_error with the system's reason.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/steady_clock.h"
#include "link/link_settings.h"
#include "base/unique_fd.h"

namespace vandrel::link {

using base::SteadyClock;
using base::SteadyNow;

// A socket descriptor, owned like every other descriptor.
using Socket = base::UniqueFd;

// A new IPv4 TCP stream socket, close-on-exec, non-blocking and without Nagle's delay.
Socket make_tcp_socket();

// Sends small writes at once. A frame always goes out whole, so Nagle's algorithm only adds a
// delayed-acknowledgement wait to the first request after the handshake.
void set_no_delay(int fd);

// Puts a socket (for example an accepted one) into non-blocking mode.
void set_non_blocking(int fd);

// Puts a socket into blocking mode in which a single read or write gives up (EAGAIN) after
// `limit` without progress: a read or write then costs one system call, with no wait of its own.
void set_blocking_within(int fd, std::chrono::milliseconds limit);

// Changes how long a single blocking read waits for progress (see set_blocking_within).
void set_read_limit(int fd, std::chrono::milliseconds limit);

// The IPv4 address of `host` (dotted decimal, or a name looked up for IPv4 only) at `port`.
sockaddr_in resolve_ipv4(std::string_view host, std::uint16_t port);

// The same, failing once `deadline` has passed: the system's lookup of a name cannot be cut short,
// so it runs on a thread of its own that is left to finish unseen when the deadline comes first.
// `limit` is the time the deadline stands for, for the failure text.
sockaddr_in resolve_ipv4_before(std::string_view host, std::uint16_t port,
                                SteadyClock::time_point deadline, std::chrono::milliseconds limit,
                                const SteadyNow& now = SteadyClock::now);

// Connects a non-blocking socket; fails when the connection is refused, unreachable or not made
// within `limit`. `peer` names the address in failure texts, e.g. "127.0.0.1:700".
void connect_within(const Socket& socket, const sockaddr_in& address,
                    std::chrono::milliseconds limit, std::string_view peer);
// The same with the deadline given; `limit` is the time it stands for, for the failure text.
void connect_before(const Socket& socket, const sockaddr_in& address, SteadyClock::time_point deadline,
                    std::chrono::milliseconds limit, std::string_view peer, const SteadyNow& now = SteadyClock::now,
                    const Heartbeat& heartbeat = {},
                    std::chrono::milliseconds heartbeat_interval = std::chrono::seconds(10));

// Waits until `fd` reports any of `events` (or an error or hang-up); false once `deadline` passed.
// `heartbeat`, when set, is called after every `heartbeat_interval` of waiting.
bool wait_until_ready(int fd, short events, SteadyClock::time_point deadline,
                      const SteadyNow& now = SteadyClock::now, const Heartbeat& heartbeat = {},
                      std::chrono::milliseconds heartbeat_interval = std::chrono::seconds(10));

}  // namespace vandrel::link
