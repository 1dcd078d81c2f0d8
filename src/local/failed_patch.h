// The agent's durable memory of a patch that was rolled back (the file "failed_patch" in its own
// folder): polls that report that patch time count as nothing newer, across restarts, until an
// operator removes the file or the vandrel offers a greater time.
//
// The file holds the patch time on its first line and the reason on the second. write() and
// clear() reach stable storage before they return, or throw HostFault. A file that cannot be read
// or holds anything else reads as no memory. One thread uses it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vandrel::local {

struct FailedPatch {
  std::string patch_time;
  std::string reason;
  bool operator==(const FailedPatch&) const = default;
};

class FailedPatchFile {
 public:
  explicit FailedPatchFile(std::filesystem::path file) : file_(std::move(file)) {}

  const std::filesystem::path& path() const { return file_; }
  std::optional<FailedPatch> read() const;
  void write(const FailedPatch& failed);
  void clear();

 private:
  std::filesystem::path file_;
};

}  // namespace vandrel::local
