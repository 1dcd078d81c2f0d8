// Settings of the vandrel link that are fixed for the life of the process.
//
// The expected server name is chosen when the agent is built; the time-outs keep the agent from
// hanging for ever on a vandrel that stops answering. Tests shorten the time-outs, or count them
// on a clock of their own.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/steady_clock.h"

namespace vandrel::link {

// Told that a caller is still waiting on the network, so that it can tell its supervisor.
using Heartbeat = std::function<void()>;

struct LinkSettings {
  // Every vandrel certificate must be valid for this host name; it is also sent as SNI.
  std::string expected_server_name = "vandrel";
  // Opening the TCP connection.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // The whole TLS handshake.
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(30)};
  // A read or write that makes no progress for this long fails the step.
  std::chrono::milliseconds io_timeout{std::chrono::seconds(60)};
  // A reply that trickles in still has to be whole within this: the header of a frame with its
  // held payload, or each piece of a streamed payload (see ByteStream::start_reply_clock).
  std::chrono::milliseconds reply_timeout{std::chrono::seconds(120)};
  // The clock that the time-outs of looking up, connecting, the handshake and each reply are
  // counted on (see base/steady_clock.h: it must move on). The I/O time-out is the kernel's, on
  // its own clock.
  base::SteadyNow clock = base::SteadyClock::now;
  // When set, called at least every `heartbeat_interval` while connecting, during the handshake
  // and while reads wait, however slowly bytes come: each of these waits is cut into slices no
  // longer than that (a read's I/O time-out is then counted on `clock`, from the last byte that
  // came, instead of by the kernel). A write that makes no progress still waits up to the I/O
  // time-out in one piece: requests are small, so only a peer that stops reading holds one.
  Heartbeat heartbeat;
  std::chrono::milliseconds heartbeat_interval{std::chrono::seconds(10)};
};

}  // namespace vandrel::link
