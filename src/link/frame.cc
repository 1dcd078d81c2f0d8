#include "link/frame.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "base/utf8.h"

namespace vandrel::link {
namespace {

// Reads grow the buffer by at most this much at a time.
constexpr std::size_t kReceiveChunk = std::size_t{64} * 1024;

}  // namespace

std::string encode_frame(std::string_view action, std::string_view payload) {
  if (payload.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw std::runtime_error("a payload of " + std::to_string(payload.size()) +
                             " bytes is too large for a frame");
  }
  const auto length = static_cast<std::uint32_t>(payload.size());
  std::string frame;
  frame.reserve(kFrameHeaderSize + payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) {
    frame.push_back(static_cast<char>((length >> shift) & 0xFFu));
  }
  const std::string_view field = action.substr(0, kActionFieldSize);
  frame.append(field);
  frame.append(kActionFieldSize - field.size(), '\0');
  frame.append(payload);
  return frame;
}

FrameHeader decode_frame_header(std::string_view header) {
  if (header.size() != kFrameHeaderSize) {
    throw std::logic_error("a frame header is " + std::to_string(kFrameHeaderSize) + " bytes");
  }
  FrameHeader decoded;
  for (std::size_t i = 0; i < 4; ++i) {
    decoded.payload_length = (decoded.payload_length << 8) | static_cast<unsigned char>(header[i]);
  }
  decoded.action = std::string(header.substr(4));
  base::require_utf8(decoded.action, "the action field of a frame");
  std::erase(decoded.action, '\0');
  return decoded;
}

void send_msg(Connection& connection, std::string_view action, std::string_view payload) {
  connection.send_all(encode_frame(action, payload));
}

std::optional<std::string> recvall(Connection& connection, std::size_t n) {
  std::string received;
  while (received.size() < n) {
    const std::size_t had = received.size();
    const std::size_t wanted = std::min(n - had, kReceiveChunk);
    received.resize(had + wanted);
    const std::size_t got = connection.receive_some(received.data() + had, wanted);
    if (got == 0) return std::nullopt;
    received.resize(had + got);
  }
  return received;
}

std::optional<ReceivedFrame> recv_msg(Connection& connection) {
  const std::optional<std::string> header = recvall(connection, kFrameHeaderSize);
  if (!header) return std::nullopt;
  FrameHeader decoded = decode_frame_header(*header);
  return ReceivedFrame{std::move(decoded.action), recvall(connection, decoded.payload_length)};
}

}  // namespace vandrel::link
