// What a simulated vandrel serves, read from one folder:
//   <root>/migrate_formflow/**, <root>/migrate_policy/**   the two model sets
//   <root>/patch/**                                          the current patch's files
//   <root>/patch_unixtime                                    the patch time it reports
// A set is listed afresh each time a walk through it starts, so files can be published while the
// simulator runs. Files are walked in path order.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vandrel::sim {

// One walk through a set: the files still to send, as paths relative to the set's folder.
class SetWalk {
 public:
  SetWalk(const std::filesystem::path& root, const std::string& set_name);
  // The next file's relative path, or nullopt when the set is done.
  std::optional<std::filesystem::path> next();
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  std::vector<std::filesystem::path> files_;
  std::size_t position_ = 0;
};

// The patch time in <root>/patch_unixtime, without surrounding blanks and line ends; empty when
// the file is missing.
std::string read_patch_unixtime(const std::filesystem::path& root);

// A file record for `relative` (path components and file name) with the file's bytes.
std::string make_file_record(const std::filesystem::path& relative, const std::string& content);

// The MessagePack main record {"IP": ip, "PORT": port}.
std::string make_main_record(const std::string& ip, int port);

// Whether a set name is one of the three the simulator serves.
bool is_served_set(const std::string& set_name);

}  // namespace vandrel::sim
