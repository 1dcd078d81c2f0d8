// A byte stream over bytes in memory, for tests of frames and file records without TLS, threads or
// certificates.
//
// Reads hand out what `incoming` holds, at most `piece` bytes per call so that readers must put
// pieces together, and then report the end of the stream. Writes are kept in sent().
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "link/byte_stream.h"

namespace vandrel::testing {

class MemoryStream : public link::ByteStream {
 public:
  explicit MemoryStream(std::string incoming = {}, std::size_t piece = std::numeric_limits<std::size_t>::max())
      : incoming_(std::move(incoming)), piece_(piece) {}

  std::size_t receive_some(char* buffer, std::size_t size) override {
    const std::size_t n = std::min({size, piece_, incoming_.size() - position_});
    if (n > 0) std::memcpy(buffer, incoming_.data() + position_, n);
    position_ += n;
    return n;
  }
  void send_all(std::string_view bytes) override { sent_.append(bytes); }

  // The bytes not received yet.
  std::string_view unread() const { return std::string_view(incoming_).substr(position_); }
  const std::string& sent() const { return sent_; }

 private:
  std::string incoming_;
  std::size_t piece_;
  std::size_t position_ = 0;
  std::string sent_;
};

}  // namespace vandrel::testing
