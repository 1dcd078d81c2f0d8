// Frames of the vandrel link, the same in both directions: a 24-byte header (payload length as a
// big-endian 32-bit number, then the action in a 20-byte field) followed by the payload.
//
// Reads take exactly the bytes of the current frame, never more. The end of the stream is no
// failure: it shows as no frame or a missing payload. Payloads are either held in memory, up to a
// limit (replies that are small by nature: main records, patch times, the ends of sets), or read
// piece by piece as they arrive (file records, whatever their size). The reply clock of the stream
// starts at each header (which with a held payload makes one reply) and at each piece of a
// streamed payload. Resets, TLS errors,
// time-outs, an action field that is not UTF-8 and a held payload above its limit throw
// std::runtime_error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "link/byte_stream.h"

namespace vandrel::link {

inline constexpr std::size_t kFrameHeaderSize = 24;
inline constexpr std::size_t kActionFieldSize = 20;
// The most payload bytes held in memory for one reply: far beyond any main record, patch time
// or end of a set; only a broken or hostile peer sends more.
inline constexpr std::size_t kHeldPayloadLimit = std::size_t{64} * 1024;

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
void send_msg(ByteStream& stream, std::string_view action, std::string_view payload);

// Exactly `n` bytes, or nullopt when the stream ends first (bytes gathered so far are dropped).
// Asks for no more than the bytes still missing; the buffer grows only with what arrives, so a
// large `n` alone allocates nothing. n = 0 receives nothing.
std::optional<std::string> recvall(ByteStream& stream, std::size_t n);

// The header of the next frame; nullopt when the stream ends before it is whole.
std::optional<FrameHeader> recv_header(ByteStream& stream);

// The payload that `header` announces, held in memory; nullopt when the stream ends inside it.
// A payload longer than `limit` fails before any of it is read.
std::optional<std::string> recv_payload(ByteStream& stream, const FrameHeader& header,
                                        std::size_t limit = kHeldPayloadLimit);

// One frame with its payload held in memory: recv_header, then recv_payload.
std::optional<ReceivedFrame> recv_msg(ByteStream& stream, std::size_t limit = kHeldPayloadLimit);

// The payload of one frame, read piece by piece as it arrives, never past its end. A payload
// that the stream ends inside is cut short: read() then throws std::runtime_error, a fault of this
// reply; a failure of the stream itself comes as StreamFailure.
class PayloadReader {
 public:
  PayloadReader(ByteStream& stream, std::uint64_t length) : stream_(stream), remaining_(length) {}

  // Bytes of the payload not read yet.
  std::uint64_t remaining() const { return remaining_; }
  // Reads the next min(size, remaining()) bytes into `buffer` and returns how many.
  std::size_t read(char* buffer, std::size_t size);
  // Reads and drops whatever is left, so that the next frame can be read; a stream that ends
  // first leaves nothing to drop.
  void skip_rest();

 private:
  ByteStream& stream_;
  std::uint64_t remaining_;
};

}  // namespace vandrel::link
