// Reading a whole file that the agent is given (a settings or config file, the trust file, a
// one-shot script, a log being merged).
//
// The file is opened close-on-exec and without blocking, and must be a regular file: a FIFO or a
// device in a file's place fails at once instead of holding the agent until someone writes to it.
// Failures throw FileReadError, which names the path and says why: the system's reason when the
// file cannot be opened, examined or read, "not a regular file" for anything else in its place.
#pragma once

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vandrel::base {

class FileReadError : public std::runtime_error {
 public:
  // what(): "<step> <path>: <reason>", e.g. "cannot open /x: No such file or directory".
  FileReadError(std::string_view step, const std::filesystem::path& path, std::string reason);
  // The reason alone, e.g. "No such file or directory" or "not a regular file".
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

// The most read_whole_file takes by default: far more than any settings, config, trust or journal
// file holds, and little enough that a huge file put in one's place costs no more than that much
// memory for a moment.
inline constexpr std::size_t kMostWholeFileBytes = std::size_t{64} * 1024 * 1024;

// The whole content of `path`, byte for byte; a file of more than `most` bytes fails ("larger than
// 67108864 bytes") without being read.
std::string read_whole_file(const std::filesystem::path& path, std::size_t most = kMostWholeFileBytes);

}  // namespace vandrel::base
