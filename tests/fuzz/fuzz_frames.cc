// Frames read from a byte stream as the agent reads replies: the header, then the payload either
// held in memory (main records, patch times, the ends of sets) or streamed as a file record (the
// header length, the record header, then the content a buffer at a time), as the model sync and the
// patch fetch do, and skipped to its end when the record is refused.
//
// The input's first byte picks how many bytes the stream hands out per read and the size of the
// content buffer, the second which frames are held and which streamed; the rest is the stream.
// Invariants: a header takes exactly 24 bytes and gives the length and the action (NUL bytes
// removed) that those bytes hold; a held payload is exactly the announced bytes, or refused before
// any is read when above its limit; a streamed payload, placed or refused, is read exactly to its
// end, so that the next frame starts where it should; the content handed on is exactly the bytes
// after the record header; a record header written back decodes to the same header; nothing but
// the end of the stream shows as a stream failure; every failure text is one printable line.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/file_record.h"
#include "fuzz_support.h"
#include "link/frame.h"
#include "value_codec.h"

namespace {

using vandrel::fuzz::require;

std::uint64_t big_endian(std::string_view bytes) {
  std::uint64_t value = 0;
  for (const char c : bytes) value = (value << 8) | static_cast<unsigned char>(c);
  return value;
}

void check_failure_text(const std::exception& failure) {
  require(vandrel::fuzz::is_one_printable_line(failure.what()), "a failure text is one printable line");
}

// The record header written back as a vandrel would send it decodes to the same header.
void check_round_trip(const vandrel::agent::FileRecordHeader& header) {
  vandrel::link::List components;
  for (const auto& component : header.components) components.emplace_back(component);
  const std::string written = vandrel::fuzz::encode(vandrel::link::List{components, header.file_name});
  require(vandrel::agent::decode_file_record_header(written) == header, "a record header written back reads back");
}

}  // namespace

// libFuzzer names the entry point.
// NOLINTNEXTLINE(readability-identifier-naming)
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  constexpr std::size_t kPieces[] = {1, 2, 3, 5, 7, 23, 24, 25, 100, 4096, 65536, SIZE_MAX};
  constexpr std::size_t kBuffers[] = {1, 7, 4096, std::size_t{256} * 1024};
  const std::size_t piece = kPieces[data[0] % std::size(kPieces)];
  std::vector<char> buffer(kBuffers[data[0] / std::size(kPieces) % std::size(kBuffers)]);
  const std::uint8_t streamed_frames = data[1];
  const std::string_view bytes = vandrel::fuzz::as_text(data + 2, size - 2);
  vandrel::fuzz::InputStream stream(bytes, piece);

  for (unsigned frame = 0;; ++frame) {
    const std::size_t start = stream.position();
    std::optional<vandrel::link::FrameHeader> header;
    try {
      header = vandrel::link::recv_header(stream);
    } catch (const std::runtime_error& failure) {
      check_failure_text(failure);
      require(stream.position() == start + vandrel::link::kFrameHeaderSize, "a refused header took its 24 bytes");
      require(!vandrel::base::is_valid_utf8(bytes.substr(start + 4, vandrel::link::kActionFieldSize)),
              "only an action field that is not UTF-8 is refused");
      return 0;  // the agent ends the run
    }
    if (!header) {
      require(bytes.size() - start < vandrel::link::kFrameHeaderSize && stream.left() == 0,
              "no header only when the stream ends inside it");
      return 0;
    }
    require(stream.position() == start + vandrel::link::kFrameHeaderSize, "a header is 24 bytes");
    const std::string_view raw = bytes.substr(start, vandrel::link::kFrameHeaderSize);
    require(header->payload_length == big_endian(raw.substr(0, 4)), "the length is the first four bytes");
    std::string action(raw.substr(4));
    std::erase(action, '\0');
    require(header->action == action, "the action is the field without its NUL bytes");
    require(vandrel::link::decode_frame_header(vandrel::link::encode_frame(header->action, "")).action == action,
            "an action written back reads back");

    const std::size_t length = header->payload_length;
    const std::size_t payload_start = stream.position();
    const std::size_t payload_end = std::min(payload_start + length, bytes.size());
    if ((streamed_frames >> (frame % 8) & 1U) == 0) {
      std::optional<std::string> payload;
      try {
        payload = vandrel::link::recv_payload(stream, *header);
      } catch (const std::runtime_error& failure) {
        check_failure_text(failure);
        require(length > vandrel::link::kHeldPayloadLimit, "only a payload above the limit is refused");
        require(stream.position() == payload_start, "a refused payload is not read");
        return 0;  // the step fails
      }
      if (!payload) {
        require(payload_start + length > bytes.size() && stream.left() == 0, "no payload only when the stream ends");
        return 0;
      }
      require(*payload == bytes.substr(payload_start, length), "a held payload is exactly its bytes");
      continue;
    }

    vandrel::link::PayloadReader reader(stream, length);
    std::string content;
    std::optional<vandrel::agent::FileRecordHeader> record;
    try {
      record = vandrel::agent::read_file_record_header(reader);
      while (reader.remaining() > 0) {
        const std::size_t got = reader.read(buffer.data(), buffer.size());
        require(got > 0, "a read with bytes left moves on");
        content.append(buffer.data(), got);
      }
    } catch (const vandrel::link::StreamFailure&) {
      require(false, "bytes in memory never fail as a stream");
    } catch (const std::runtime_error& failure) {
      check_failure_text(failure);
      record.reset();
      reader.skip_rest();
    }
    require(stream.position() == payload_end, "a streamed payload is read to its end and no further");
    require(reader.remaining() == payload_start + length - payload_end, "what is left is what never came");
    if (record) {
      require(payload_end == payload_start + length, "a placed record came whole");
      const std::uint64_t header_length =
          std::min<std::uint64_t>(big_endian(bytes.substr(payload_start, 4)), length - 4);
      require(content.size() == length - 4 - header_length, "the content is what follows the record header");
      require(content == bytes.substr(payload_end - content.size(), content.size()), "the content is passed on unchanged");
      check_round_trip(*record);
    }
    if (payload_end < payload_start + length) return 0;
  }
}
