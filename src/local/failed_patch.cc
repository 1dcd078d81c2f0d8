/*
 * Keeps one small record on disk: writing builds a replacement and commits it under the file's
 * name, clearing unlinks that name, and both go through a descriptor of the parent folder, which
 * they sync last. Reading checks the shape strictly and turns each mismatch into nullopt, where
 * the other two throw.
 */
#include "local/failed_patch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "base/safe_text.h"
#include "base/system_error.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "base/whole_file.h"
#include "local/file_io.h"
#include "local/replacement_file.h"

namespace vandrel::local {
namespace {

// What the file may hold: bounded, one line each, UTF-8 text.
constexpr std::size_t kLargest = std::size_t{64} * 1024;

}  // namespace

std::optional<FailedPatch> FailedPatchFile::read() const {
  std::string content;
  try {
    content = base::read_whole_file(file_, kLargest);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const std::size_t first = content.find('\n');
  if (first == std::string::npos || !base::is_valid_utf8(content)) return std::nullopt;
  const std::size_t second = content.find('\n', first + 1);
  // The second newline must be the last byte: "T\nR\n" gives first 1, second 3 and size 4, so it
  // passes, while a third line or an empty time does not. An empty reason is accepted.
  if (second == std::string::npos || second + 1 != content.size() || first == 0) return std::nullopt;
  return FailedPatch{content.substr(0, first), content.substr(first + 1, second - first - 1)};
}

void FailedPatchFile::write(const FailedPatch& failed) {
  const std::filesystem::path folder_path = file_.parent_path();
  const base::UniqueFd folder(::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) throw HostFault(base::errno_text("cannot open", folder_path));
  ReplacementFile record(folder.get(), file_.string());
  // Readable by every account, as the state files are: a fleet's tools may look.
  if (::fchmod(record.fd(), 0644) != 0) throw HostFault(base::errno_text("cannot set the mode of", file_));
  // One line each, whatever the reason holds.
  record.write(failed.patch_time + "\n" + base::escaped(failed.reason) + "\n");
  record.commit(file_.filename().string());
  sync_folder(folder.get(), folder_path.string());
}

void FailedPatchFile::clear() {
  const std::filesystem::path folder_path = file_.parent_path();
  const base::UniqueFd folder(::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) throw HostFault(base::errno_text("cannot open", folder_path));
  if (::unlinkat(folder.get(), file_.filename().c_str(), 0) != 0) {
    // No file is already the wanted result, so clearing without a record succeeds.
    if (errno == ENOENT) return;
    throw HostFault(base::errno_text("cannot remove", file_));
  }
  // Unlinking changes the folder's entry, so the folder is what must be synced for the removal to
  // survive a power loss.
  sync_folder(folder.get(), folder_path.string());
}

}  // namespace vandrel::local
