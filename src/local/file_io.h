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
  using std::runtime_error::runtime_error;
};

// Writes every byte of `data`, going on after partial writes and interruptions. False when a write
// fails, with errno telling why; `written`, when given, receives how many bytes went out.
bool write_all(int fd, std::string_view data, std::size_t* written = nullptr);


}  // namespace vandrel::local
