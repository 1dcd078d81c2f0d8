#include "local/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "base/system_error.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "local/file_io.h"

namespace vandrel::local {

std::string read_file_bytes(const std::filesystem::path& path) {
  // O_NONBLOCK and the check that follows: a FIFO in a file's place fails at once instead of
  // blocking the agent until someone writes to it.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    throw std::runtime_error(base::errno_text("cannot open", path));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw std::runtime_error("cannot read " + path.string() + ": not a regular file");
  }
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(base::errno_text("cannot read", path));
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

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
    const bool crlf = rest_[end] == '\r' && end + 1 < rest_.size() && rest_[end + 1] == '\n';
    rest_.remove_prefix(end + (crlf ? 2 : 1));
  }
  if (!base::is_valid_utf8(line.text)) throw InvalidText(source_ + " is not valid UTF-8");
  return line;
}

}  // namespace vandrel::local
