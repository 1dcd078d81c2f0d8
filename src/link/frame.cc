#include "link/frame.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "base/safe_text.h"
#include "base/utf8.h"

namespace vandrel::link {
namespace {

// Reads grow the buffer by at most this much at a time.
constexpr std::size_t kReceiveChunk = std::size_t{64} * 1024;

// Fills `buffer` with exactly `size` bytes; false when the stream ends first.
bool receive_exactly(ByteStream& stream, char* buffer, std::size_t size) {
  while (size > 0) {
    const std::size_t got = stream.receive_some(buffer, size);
    if (got == 0) return false;
    buffer += got;
    size -= got;
  }
  return true;
}

}  // namespace

[[gnu::hot]] std::string encode_frame(std::string_view action, std::string_view payload) {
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

[[gnu::hot]] FrameHeader decode_frame_header(std::string_view header) {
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

[[gnu::hot]] void send_msg(ByteStream& stream, std::string_view action, std::string_view payload) {
  stream.send_all(encode_frame(action, payload));
}

[[gnu::hot]] std::optional<std::string> recvall(ByteStream& stream, std::size_t n) {
  std::string received;
  while (received.size() < n) {
    const std::size_t had = received.size();
    const std::size_t wanted = std::min(n - had, kReceiveChunk);
    received.resize(had + wanted);
    const std::size_t got = stream.receive_some(received.data() + had, wanted);
    if (got == 0) return std::nullopt;
    received.resize(had + got);
  }
  return received;
}

[[gnu::hot]] std::optional<FrameHeader> recv_header(ByteStream& stream) {
  char header[kFrameHeaderSize];
  // The header and a payload held after it make one reply, timed from here.
  stream.start_reply_clock();
  if (!receive_exactly(stream, header, sizeof header)) return std::nullopt;
  return decode_frame_header(std::string_view(header, sizeof header));
}

[[gnu::hot]] std::optional<std::string> recv_payload(ByteStream& stream, const FrameHeader& header, std::size_t limit) {
  if (header.payload_length > limit) {
    throw std::runtime_error("reply " + base::quote_for_message(header.action) + " announces a payload of " +
                             std::to_string(header.payload_length) + " bytes, more than the " +
                             std::to_string(limit) + " such a reply may hold");
  }
  return recvall(stream, header.payload_length);
}

std::optional<ReceivedFrame> recv_msg(ByteStream& stream, std::size_t limit) {
  std::optional<FrameHeader> header = recv_header(stream);
  if (!header) return std::nullopt;
  std::optional<std::string> payload = recv_payload(stream, *header, limit);
  return ReceivedFrame{std::move(header->action), std::move(payload)};
}

std::size_t PayloadReader::read(char* buffer, std::size_t size) {
  const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size, remaining_));
  // Each piece of a streamed payload is timed on its own, so that a large file may take as long
  // as it needs while it keeps moving, and a trickle is cut off.
  stream_.start_reply_clock();
  for (std::size_t got = 0; got < wanted;) {
    const std::size_t n = stream_.receive_some(buffer + got, wanted - got);
    if (n == 0) {
      throw std::runtime_error("payload cut short: the stream ended " + std::to_string(remaining_) +
                               " bytes before its end");
    }
    // Counted as it comes, so that what is left to skip is exactly the rest of this payload.
    got += n;
    remaining_ -= n;
  }
  return wanted;
}

void PayloadReader::skip_rest() {
  char scratch[16384];
  while (remaining_ > 0) {
    stream_.start_reply_clock();
    const std::size_t n =
        stream_.receive_some(scratch, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof scratch, remaining_)));
    if (n == 0) return;
    remaining_ -= n;
  }
}

}  // namespace vandrel::link
