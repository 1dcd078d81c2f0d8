/*
 * Keeps the stage as the presence and exact text of one small file: write() replaces or unlinks it
 * through a descriptor of its folder, and read() maps what it finds back to a stage.
 */
#include "local/patch_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/system_error.h"
#include "base/unique_fd.h"
#include "local/file_io.h"
#include "local/replacement_file.h"

namespace vandrel::local {
namespace {

constexpr std::string_view kApplying = "applying\n";
constexpr std::string_view kCompleting = "completing\n";

}  // namespace

PatchStage PatchRecord::read() const {
  // O_NONBLOCK keeps a FIFO at this path from blocking the open; a symbolic link fails with ELOOP
  // and so reads as applying.
  const base::UniqueFd file(::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return errno == ENOENT ? PatchStage::none : PatchStage::applying;
  // Longer than the 11 bytes of "completing\n", so trailing bytes are read too and make the
  // comparison fail.
  char text[32];
  const ssize_t n = ::read(file.get(), text, sizeof text);
  const std::string_view content(text, n > 0 ? static_cast<std::size_t>(n) : 0);
  return content == kCompleting ? PatchStage::completing : PatchStage::applying;
}

void PatchRecord::write(PatchStage stage) {
  const std::filesystem::path folder_path = file_.parent_path();
  const base::UniqueFd folder(::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) throw HostFault(base::errno_text("cannot open", folder_path));
  const std::string name = file_.filename().string();
  if (stage == PatchStage::none) {
    if (::unlinkat(folder.get(), name.c_str(), 0) != 0) {
      if (errno == ENOENT) return;
      throw HostFault(base::errno_text("cannot remove", file_));
    }
  } else {
    ReplacementFile record(folder.get(), file_.string());
    record.write(stage == PatchStage::completing ? kCompleting : kApplying);
    // Flushes the content before the rename, so the name never leads to a half-written record.
    record.commit(name);
  }
  // The rename or unlink changed the folder's entries, which need their own flush to survive a
  // power cut.
  sync_folder(folder.get(), folder_path.string());
}

}  // namespace vandrel::local
