// What the fuzz targets share: a failed invariant that stops the run, a byte stream over the fuzz
// input, a temporary folder, and the rule that a log line is one line of printable UTF-8 text.
//
// Header-only and free of GoogleTest, so that each target is one file linked with the agent's core
// library alone.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/utf8.h"
#include "link/byte_stream.h"

namespace vandrel::fuzz {

// Stops the run with `what` when an invariant does not hold: libFuzzer keeps the input that did it.
inline void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Hands out `bytes` in pieces of at most `piece` bytes (at least 1), then reports the end; what is
// sent is counted and dropped.
class InputStream : public link::ByteStream {
 public:
  InputStream(std::string_view bytes, std::size_t piece) : bytes_(bytes), piece_(std::max<std::size_t>(piece, 1)) {}

  std::size_t receive_some(char* buffer, std::size_t size) override {
    require(size > 0, "a read asked for no bytes");
    const std::size_t n = std::min({size, piece_, bytes_.size() - position_});
    if (n > 0) std::memcpy(buffer, bytes_.data() + position_, n);
    position_ += n;
    return n;
  }
  void send_all(std::string_view bytes) override { sent_ += bytes.size(); }

  std::size_t position() const { return position_; }
  std::size_t left() const { return bytes_.size() - position_; }

 private:
  std::string_view bytes_;
  std::size_t piece_;
  std::size_t position_ = 0;
  std::size_t sent_ = 0;
};

// A fresh folder under the temporary folder ($TMPDIR), removed with everything in it when the
// object goes (at the process's normal end, for the static ones of the targets).
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vandrel-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;  // a folder left in the temporary folder harms nothing
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Whether `text` can stand in one log line: valid UTF-8 without a C0 or C1 control character,
// DEL, or a line or paragraph separator.
inline bool is_one_printable_line(std::string_view text) {
  if (!base::is_valid_utf8(text)) return false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = base::utf8_sequence_length(text, i);
    const char32_t c = base::utf8_code_point(text, i, length);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) return false;
    i += length;
  }
  return true;
}

}  // namespace vandrel::fuzz
