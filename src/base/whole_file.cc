/*
 * Loads a file into one string under a size bound, tested first against the size fstat reports and
 * then before each chunk is appended. The descriptor belongs to a UniqueFd, and failed steps
 * become a FileReadError.
 */
#include "base/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "base/regular_file.h"
#include "base/system_error.h"
#include "base/unique_fd.h"

namespace vandrel::base {

// The base class is initialised first, so the message copies `reason` before it is moved into the
// member.
FileReadError::FileReadError(std::string_view step, const std::filesystem::path& path, std::string reason)
    : std::runtime_error(std::string(step) + " " + path.string() + ": " + reason), reason_(std::move(reason)) {}

std::string read_whole_file(const std::filesystem::path& path, std::size_t most) {
  std::string reason;
  const UniqueFd fd = open_regular_file(path, O_RDONLY, reason);
  if (!fd) throw FileReadError(reason == kNotARegularFile ? "cannot read" : "cannot open", path, reason);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw FileReadError("cannot read", path, system_error_text(errno));
  const std::string too_large = "larger than " + std::to_string(most) + " bytes";
  if (static_cast<std::uintmax_t>(st.st_size) > most) throw FileReadError("cannot read", path, too_large);
  std::string content;
  char buffer[16384];
  // Only a read of 0 bytes ends the loop, not st_size, which may be out of date by now.
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) return content;
    if (n < 0) {
      // A signal that interrupts the read before any data came is no failure; the read is
      // repeated.
      if (errno == EINTR) continue;
      throw FileReadError("cannot read", path, system_error_text(errno));
    }
    // A file that grows while it is read is held to the same bound.
    if (content.size() + static_cast<std::size_t>(n) > most) throw FileReadError("cannot read", path, too_large);
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace vandrel::base
