// The stream of bytes that frames travel on, in both directions.
//
// Frames and file records are read from and written to this interface alone, so that they can be
// exercised over bytes in memory; the TLS connection is the one the agent uses. Both calls block
// until they are done and throw StreamFailure when the stream itself fails.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string_view>

namespace vandrel::link {

// The stream failed (a reset, a TLS error, a time-out): nothing more can be read from it or
// written to it, whatever the frame being read. Not to be taken for a fault of one reply.
class StreamFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Receives at least one and at most `size` (> 0) bytes into `buffer` and returns how many came;
  // 0 means the stream has ended.
  virtual std::size_t receive_some(char* buffer, std::size_t size) = 0;
  // Writes every byte of `bytes`.
  virtual void send_all(std::string_view bytes) = 0;
  // Starts the clock of a reply: the reads that follow, up to the next start, must be done within
  // the stream's reply time-out, however steadily bytes come; past it a read throws
  // StreamFailure. Streams without such a limit (bytes in memory) ignore it.
  virtual void start_reply_clock() {}

 protected:
  ByteStream() = default;
  ByteStream(const ByteStream&) = default;
  ByteStream& operator=(const ByteStream&) = default;
  ByteStream(ByteStream&&) = default;
  ByteStream& operator=(ByteStream&&) = default;
};

}  // namespace vandrel::link
