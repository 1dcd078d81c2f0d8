#include "local/file_io.h"

#include <unistd.h>

#include <cerrno>

namespace vandrel::local {

bool names_a_bad_path(int error) {
  return error == ENOENT || error == ENOTDIR || error == EEXIST || error == EISDIR || error == ENAMETOOLONG ||
         error == ELOOP;
}

[[gnu::hot]] bool write_all(int fd, std::string_view data, std::size_t* written) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      // Interrupted before any byte was taken, so `done` still holds.
      if (errno == EINTR) continue;
      if (written != nullptr) *written = done;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  if (written != nullptr) *written = done;
  return true;
}

}  // namespace vandrel::local
