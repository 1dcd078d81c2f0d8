// Writing whole buffers through descriptors, and the failure that tells a fault of this host apart
// from a fault of what a peer sent.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace vandrel::local {

// A failure of the host itself while putting bytes on disk: no space, an I/O error, a read-only
// file system, a failed write, sync or rename. Whatever depended on those bytes must not be
// recorded as done. A plain std::runtime_error from the same operations means the request was at
// fault (a bad path, say) and trying again would not help.
class HostFault : public std::runtime_error {
 public:
  // `error`, when known, is the system's error number.
  explicit HostFault(const std::string& text, int error = 0) : std::runtime_error(text), error_(error) {}
  int error() const { return error_; }

 private:
  int error_;
};

// What a failed system call on a path means: these errors say that the path named something that
// is not there or not what it must be, which is the fault of whoever named it. Everything else (no
// space, I/O errors, a read-only file system, missing rights) is the host's.
bool names_a_bad_path(int error);

// Writes every byte of `data`, going on after partial writes and interruptions. False when a write
// fails, with errno telling why; `written`, when given, receives how many bytes went out.
bool write_all(int fd, std::string_view data, std::size_t* written = nullptr);


}  // namespace vandrel::local
