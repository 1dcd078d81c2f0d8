#include "local/manifest_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/system_error.h"
#include "base/unique_fd.h"
#include "local/file_io.h"
#include "local/replacement_file.h"

namespace vandrel::local {

namespace {

base::UniqueFd open_folder(const std::filesystem::path& folder) {
  base::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) throw HostFault(base::errno_text("cannot open", folder), errno);
  return fd;
}

// Removes `name`; false when it was not there.
bool remove_name(int folder, const std::filesystem::path& file) {
  if (::unlinkat(folder, file.filename().c_str(), 0) == 0) return true;
  if (errno == ENOENT) return false;
  throw HostFault(base::errno_text("cannot remove", file), errno);
}

}  // namespace

void ManifestFiles::hold(std::string_view manifest) {
  const base::UniqueFd folder = open_folder(pending_.parent_path());
  ReplacementFile file(folder.get(), pending_.string());
  // Readable by every account, as the state files are: it holds nothing secret.
  if (::fchmod(file.fd(), 0644) != 0) throw HostFault(base::errno_text("cannot set the mode of", pending_), errno);
  file.write(manifest);
  file.commit(pending_.filename().string());
  sync_folder(folder.get(), pending_.parent_path().string());
}

void ManifestFiles::apply() {
  const base::UniqueFd folder = open_folder(pending_.parent_path());
  struct stat pending {};
  if (::fstatat(folder.get(), pending_.filename().c_str(), &pending, AT_SYMLINK_NOFOLLOW) != 0) {
    // Applied before a kill (or held by no process of this version): nothing is left to do.
    if (errno == ENOENT) return;
    throw HostFault(base::errno_text("cannot examine", pending_), errno);
  }
  if (pending.st_size == 0) {
    // A patch without a manifest: the one before no longer says what the tree holds. The pending
    // file goes last, so that a kill in between does this again.
    remove_name(folder.get(), applied_);
    remove_name(folder.get(), pending_);
  } else if (::renameat(folder.get(), pending_.filename().c_str(), folder.get(), applied_.filename().c_str()) != 0) {
    throw HostFault(base::errno_text("cannot rename", pending_), errno);
  }
  sync_folder(folder.get(), pending_.parent_path().string());
}

void ManifestFiles::drop() {
  const base::UniqueFd folder = open_folder(pending_.parent_path());
  if (remove_name(folder.get(), pending_)) sync_folder(folder.get(), pending_.parent_path().string());
}

void ManifestFiles::drop_applied() {
  const base::UniqueFd folder = open_folder(applied_.parent_path());
  if (remove_name(folder.get(), applied_)) sync_folder(folder.get(), applied_.parent_path().string());
}

}  // namespace vandrel::local
