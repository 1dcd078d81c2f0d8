// Mounts that only the calling test process sees, for faults of the host that a test cannot
// cause otherwise: a small disk that fills, a file system that is read-only, a user database of
// the test's own, a disk whose power is cut.
//
// The first mount moves the calling thread (and the threads and programs it starts afterwards)
// into a mount namespace of its own whose mounts do not propagate, so nothing of this reaches the
// host. Needs root; available() tells whether it works here. Each mount is undone when its object
// goes, which must be before the folder it covers is removed.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace vandrel::testing {

class PrivateMount {
 public:
  static bool available();

  // A tmpfs of `bytes` at the existing folder `at`.
  static PrivateMount small_disk(const std::filesystem::path& at, std::size_t bytes);
  // The existing folder `at`, as it is, made read-only.
  static PrivateMount read_only(const std::filesystem::path& at);
  // The file `source` seen at `at` (an existing file, such as /etc/group).
  static PrivateMount file_over(const std::filesystem::path& source, const std::filesystem::path& at);
  // The file system of `type` on the block device `device`, mounted at the existing folder `at`
  // with the mount flags `flags` (MS_NOATIME, ...) and the file system's own `options`.
  static PrivateMount file_system(const std::filesystem::path& device, const std::filesystem::path& at,
                                  const std::string& type, unsigned long flags, const std::string& options);

  PrivateMount(PrivateMount&& other) noexcept;
  PrivateMount& operator=(PrivateMount&&) = delete;
  PrivateMount(const PrivateMount&) = delete;
  PrivateMount& operator=(const PrivateMount&) = delete;
  ~PrivateMount();

 private:
  explicit PrivateMount(std::filesystem::path at) : at_(std::move(at)) {}
  std::filesystem::path at_;  // empty once moved from
};

}  // namespace vandrel::testing
