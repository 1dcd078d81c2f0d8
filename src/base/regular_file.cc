#include "base/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/system_error.h"

namespace vandrel::base {

UniqueFd open_regular_file(const std::filesystem::path& path, int flags, std::string& reason, mode_t mode) {
  // O_NONBLOCK matters only for the open itself: on a regular file reads and writes behave the
  // same with it.
  // A terminal in a file's place must not become the process's controlling terminal either.
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode));
  if (!fd) {
    reason = system_error_text(errno);
    return fd;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    reason = system_error_text(errno);
    return UniqueFd();
  }
  if (!S_ISREG(st.st_mode)) {
    reason = kNotARegularFile;
    return UniqueFd();
  }
  return fd;
}

}  // namespace vandrel::base
