/*
 * Cuts lines off the front of a view without copying, so the returned text points into the
 * caller's content.
 */
#include "local/text_file.h"

#include "base/utf8.h"

namespace vandrel::local {

LineReader::LineReader(std::string_view content, std::string source)
    : rest_(content), source_(std::move(source)) {}

std::optional<TextLine> LineReader::next() {
  if (rest_.empty()) return std::nullopt;
  const std::size_t end = rest_.find_first_of("\r\n");
  TextLine line;
  if (end == std::string_view::npos) {
    line.text = rest_;
    rest_ = {};
  } else {
    line.text = rest_.substr(0, end);
    line.ended = true;
    // For "a\r\nb", end is 1 and 3 characters go, leaving "b"; dropping only the \r would yield an
    // extra empty line.
    const bool crlf = rest_[end] == '\r' && end + 1 < rest_.size() && rest_[end + 1] == '\n';
    rest_.remove_prefix(end + (crlf ? 2 : 1));
  }
  if (!base::is_valid_utf8(line.text)) throw InvalidText(source_ + " is not valid UTF-8");
  return line;
}

}  // namespace vandrel::local
