// Frames of the vandrel link, the same in both directions: a 24-byte header (payload length as a
// big-endian 32-bit number, then the action in a 20-byte field) followed by the payload.
// Reads take exactly the bytes of the current frame, never more. The end of the stream is no
// failure: it shows as no frame or a missing payload. Resets, TLS errors, time-outs and an action
// field that is not UTF-8 throw std::runtime_error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "link/connection.h"

namespace vandrel::link {

inline constexpr std::size_t kFrameHeaderSize = 24;
inline constexpr std::size_t kActionFieldSize = 20;

struct ReceivedFrame {
  std::string action;
  // Missing (nullopt) when the stream ended inside the payload; an empty payload is "".
  std::optional<std::string> payload;
  bool operator==(const ReceivedFrame&) const = default;
};

struct FrameHeader {
  std::uint32_t payload_length = 0;
  std::string action;
};

// Header and payload in one buffer: the action's bytes cut to 20 or padded with NUL bytes to 20.
// Fails for a payload of 2^32 bytes or more.
std::string encode_frame(std::string_view action, std::string_view payload);

// Reads the 24 header bytes: the length, and the action with every NUL byte removed wherever it
// stands. Fails when the action field is not valid UTF-8.
FrameHeader decode_frame_header(std::string_view header);

// Writes one frame with a single send-all; nothing is sent when the payload cannot be framed.
void send_msg(Connection& connection, std::string_view action, std::string_view payload);

// Exactly `n` bytes, or nullopt when the stream ends first (bytes gathered so far are dropped).
// Asks for no more than the bytes still missing; the buffer grows only with what arrives, so a
// large `n` alone allocates nothing. n = 0 receives nothing.
std::optional<std::string> recvall(Connection& connection, std::size_t n);

// One frame; nullopt when the stream ends before the header is whole.
std::optional<ReceivedFrame> recv_msg(Connection& connection);

}  // namespace vandrel::link
