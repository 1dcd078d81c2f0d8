#include "support/tree_snapshot.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <utility>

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

std::map<std::string, std::string> tree_contents(const std::filesystem::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st {};
    EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0);
    const std::string shown_mode = std::to_string(st.st_mode & 07777) + " " + std::to_string(st.st_uid) + ":" +
                                   std::to_string(st.st_gid);
    std::string& shown = tree[std::filesystem::relative(entry.path(), root).string()];
    if (S_ISLNK(st.st_mode)) {
      shown = "link " + std::filesystem::read_symlink(entry.path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      shown = "folder " + shown_mode;
    } else {
      shown = "file " + shown_mode + " " + read_file(entry.path());
    }
  }
  return tree;
}

std::set<std::set<std::string>> hard_link_groups(const std::filesystem::path& root) {
  std::map<std::pair<dev_t, ino_t>, std::set<std::string>> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st {};
    EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0);
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
      names[{st.st_dev, st.st_ino}].insert(std::filesystem::relative(entry.path(), root).string());
    }
  }
  std::set<std::set<std::string>> groups;
  for (auto& [file, its_names] : names) groups.insert(std::move(its_names));
  return groups;
}

}  // namespace vandrel::testing
