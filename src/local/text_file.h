// Reading the agent's small UTF-8 text files by lines.
//
// A line ends at a line feed, a carriage return followed by a line feed, or a lone carriage return;
// the last line may have no end. Lines are handed out one at a time so that a reader that stops
// early never judges the bytes it did not reach: each line is checked for valid UTF-8 only when
// it is handed out.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vandrel::local {

// A line that is not valid UTF-8 text.
class InvalidText : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TextLine {
  std::string_view text;  // without its line end
  bool ended = false;     // whether a line end of any kind followed it
};

class LineReader {
 public:
  // `content` must outlive the reader; `source` names the file in failure texts.
  LineReader(std::string_view content, std::string source);

  // The next line, or nullopt after the last one. Throws InvalidText when the line is not valid
  // UTF-8.
  std::optional<TextLine> next();

 private:
  std::string_view rest_;
  std::string source_;
};

}  // namespace vandrel::local
