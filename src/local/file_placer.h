// Puts delivered files in place under one folder (the server directory), whole or not at all.
//
// A file is named by folder components, outermost first, and a file name. Neither may start with
// "/", hold a ".." segment or a NUL; they are refused before anything is created. Missing folders
// of the components are created (default permission bits, the agent's own account); a "/" in the
// file name leads into folders that must already exist. A symbolic link on the way is followed
// only when root owns it, so that an operator's link to another disk works but a link that
// another account planted never leads a write elsewhere. The target must be a regular file or
// nothing: a link or anything else there is refused.
//
// The content replaces the old file in one rename (ReplacementFile), synced first; an existing
// file's owner, group and permission bits carry over, a new file gets the defaults. Failures: a
// refused path or target throws std::runtime_error (nothing placed, and trying again would not
// help); a failure of the host (no space, an I/O error, a read-only file system, a failed write,
// sync or rename) throws HostFault, and the target keeps its old content. One thread uses it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local/accounts.h"

namespace vandrel::local {

class FilePlacer {
 public:
  explicit FilePlacer(std::filesystem::path root) : root_(std::move(root)) {}

  // Places `content` at root/components.../file_name. With `give_to`, the file belongs to that
  // owner; when that change fails the file is still placed, and std::runtime_error says so.
  void place(const std::vector<std::string>& components, std::string_view file_name, std::string_view content,
             const Owner* give_to = nullptr);

  // Makes every file placed since the last call durable, renames and new folders included: one
  // syncfs of each file system that received any (the root's, and the disks that root's links
  // lead to). Each file's content was synced before its rename already. Throws HostFault.
  void make_durable();

 private:
  std::filesystem::path root_;
  // For each file system (device) that received a file or a folder since the last make_durable(),
  // a folder on it to sync it through.
  std::map<dev_t, std::string> touched_;
  // Folders (device, inode) already cleared of what a crash left behind in this process.
  std::set<std::pair<dev_t, ino_t>> cleared_folders_;
};

}  // namespace vandrel::local
