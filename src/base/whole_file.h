// Reading a whole file that the agent is given (a settings or config file, the trust file, a
// one-shot script, a log being merged).
//
// The file is opened close-on-exec and without blocking, and must be a regular file: a FIFO or a
// device in a file's place fails at once instead of holding the agent until someone writes to it.
// Failures throw FileReadError, which names the path and says why: the system's reason when the
// file cannot be opened, examined or read, "not a regular file" for anything else in its place.
#pragma once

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

// The whole content of `path`, byte for byte.
std::string read_whole_file(const std::filesystem::path& path);

}  // namespace vandrel::base
