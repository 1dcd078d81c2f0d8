// The agent's durable memory of the patches it rolled back (the file "failed_patch" in its own
// folder): polls that report one of their patch times count as nothing newer, across restarts,
// until an operator removes the file or the vandrel offers a greater time.
//
// The file holds two lines for each patch remembered, the newest first: its patch time and why it
// was rolled back; at most kMostRemembered. Blanks and a carriage return at the end of a line are
// not part of it, and empty lines are passed over, so that a file an operator wrote by hand reads
// as it looks. read() fails closed: a file that cannot be read, or that holds anything but patch
// times in decimal digits each followed by its reason, reads as a problem, under which the caller
// must not take any patch for one that was never rolled back (it may be remembered); no file, or
// an empty one, remembers nothing. write() and clear() reach stable storage before they return, or
// throw HostFault. One thread uses it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vandrel::local {

struct FailedPatch {
  std::string patch_time;
  std::string reason;
  bool operator==(const FailedPatch&) const = default;
};

struct FailedPatches {
  std::vector<FailedPatch> patches;  // the newest first
  // Why the file could not be read; empty when it could (or is not there).
  std::string problem;

  bool remembers(std::string_view patch_time) const;
  // `failed` as the newest, in front of these (without an older entry of its patch time), and no
  // more than kMostRemembered.
  FailedPatches with(const FailedPatch& failed) const;
  // These without `patch_time`.
  FailedPatches without(std::string_view patch_time) const;
  bool operator==(const FailedPatches&) const = default;
};

// As many patches as the file remembers: enough for a vandrel that offers several bad patches in
// turn, and few enough that the file stays small.
inline constexpr std::size_t kMostRemembered = 16;

class FailedPatchFile {
 public:
  explicit FailedPatchFile(std::filesystem::path file) : file_(std::move(file)) {}

  const std::filesystem::path& path() const { return file_; }
  FailedPatches read() const;
  // Replaces the file with `memory` (an empty one removes it).
  void write(const FailedPatches& memory);
  void clear();

 private:
  std::filesystem::path file_;
};

}  // namespace vandrel::local
