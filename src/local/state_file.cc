/*
 * Sets the new file's mode before its content and gives it the target's name last.
 */
#include "local/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/system_error.h"
#include "base/unique_fd.h"
#include "local/file_io.h"
#include "local/replacement_file.h"

namespace vandrel::local {

void write_state_file(const std::filesystem::path& target, std::string_view content) {
  // A bare file name has an empty parent path, which open() refuses, so the target needs a folder
  // part.
  const std::filesystem::path folder_path = target.parent_path();
  const base::UniqueFd folder(::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) throw HostFault(base::errno_text("cannot open the folder", folder_path, errno));
  // Declared after folder, so it is destroyed while that descriptor is still open.
  ReplacementFile replacement(folder.get(), target.string());
  // Readable by every account, whatever the umask: these files are there to be read.
  if (::fchmod(replacement.fd(), 0644) != 0) throw HostFault(base::errno_text("cannot set the mode of", target, errno));
  replacement.write(content);
  replacement.commit_unsynced(target.filename().string());
}

}  // namespace vandrel::local
