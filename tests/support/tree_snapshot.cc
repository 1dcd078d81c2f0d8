/*
 * Walks the tree and describes each entry in one string, so two snapshots can be compared with ==.
 */
#include "support/tree_snapshot.h"

#include "support/temp_dir.h"

namespace vandrel::testing {

std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const fs::file_status status = entry.symlink_status();
    std::string& shown = entries[entry.path().string()];
    // Links are handled first because last_write_time() follows them: it would give the target's
    // time, or throw when the target is gone.
    if (fs::is_symlink(status)) {
      shown = "link to " + fs::read_symlink(entry.path()).string();
      continue;
    }
    shown = std::to_string(entry.last_write_time().time_since_epoch().count());
    shown += fs::is_regular_file(status) ? " file " + read_file(entry.path()) : " folder";
  }
  return entries;
}

}  // namespace vandrel::testing
