/*
 * Ties mounts to the life of objects. Each static maker first makes sure that the test has left
 * the host's mount namespace, then mounts, and hands the mount point to a PrivateMount whose
 * destructor detaches it. A system call that fails on the way throws with the text of errno.
 */
#include "support/private_mounts.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace vandrel::testing {
namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

void enter_own_namespace() {
  // The static makes this run once; a failure throws and leaves it unset, so the next mount tries
  // again.
  static const bool entered = [] {
    if (::unshare(CLONE_NEWNS) != 0) fail("unshare");
    // A new namespace keeps the propagation of the old one, so mounts below a shared / would still
    // reach the host without this.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("private /");
    return true;
  }();
  (void)entered;
}

}  // namespace

bool PrivateMount::available() { return ::geteuid() == 0; }

PrivateMount PrivateMount::small_disk(const std::filesystem::path& at, std::size_t bytes) {
  enter_own_namespace();
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) fail("mount tmpfs on " + at.string());
  return PrivateMount(at);
}

PrivateMount PrivateMount::read_only(const std::filesystem::path& at) {
  enter_own_namespace();
  if (::mount(at.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) fail("bind " + at.string());
  // Owned before the remount, so that a failure there still undoes the bind.
  PrivateMount mounted(at);
  // Linux does not apply MS_RDONLY while it makes a bind mount; it takes this second call.
  if (::mount(nullptr, at.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    fail("make " + at.string() + " read-only");
  }
  return mounted;
}

PrivateMount PrivateMount::file_over(const std::filesystem::path& source, const std::filesystem::path& at) {
  enter_own_namespace();
  if (::mount(source.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) fail("bind over " + at.string());
  return PrivateMount(at);
}

PrivateMount PrivateMount::file_system(const std::filesystem::path& device, const std::filesystem::path& at,
                                       const std::string& type, unsigned long flags, const std::string& options) {
  enter_own_namespace();
  if (::mount(device.c_str(), at.c_str(), type.c_str(), flags, options.c_str()) != 0) {
    fail("mount " + device.string() + " on " + at.string());
  }
  return PrivateMount(at);
}

// A moved-from path has no guaranteed value, so it is cleared to keep the old object from
// unmounting as well.
PrivateMount::PrivateMount(PrivateMount&& other) noexcept : at_(std::move(other.at_)) { other.at_.clear(); }

PrivateMount::~PrivateMount() {
  // Detached at once even while something still uses it, so that the folder can go.
  if (!at_.empty()) ::umount2(at_.c_str(), MNT_DETACH);
}

}  // namespace vandrel::testing
