#include "agent/trusted_keys.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/system_error.h"
#include "base/unique_fd.h"
#include "local/file_io.h"

namespace vandrel::agent {

namespace {

// A PEM Ed25519 public key is some 113 bytes; a file far larger is not one, and is not read.
constexpr std::size_t kKeyFileLimit = std::size_t{16} * 1024;

// Another account than root (or the agent's own, when it does not run as root) may change what it
// holds.
std::string writable_by_others(const struct stat& info) {
  if (info.st_uid != 0 && info.st_uid != ::geteuid()) return "owned by user id " + std::to_string(info.st_uid);
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by its group or by any account";
  return {};
}

[[noreturn]] void host_fault(const std::string& what, const std::filesystem::path& path) {
  throw local::HostFault(base::errno_text(what, path), errno);
}

std::string read_key_file(int folder, const std::filesystem::path& path, std::optional<link::Ed25519PublicKey>& key) {
  // A link is followed (keys may come from elsewhere), but only to a regular file: a FIFO or a
  // device is opened without blocking and refused.
  const std::string name = path.filename().string();
  const base::UniqueFd file(::openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file && local::names_a_bad_path(errno)) return std::string("cannot be opened: ") + std::strerror(errno);
  if (!file) host_fault("cannot open", path);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) host_fault("cannot examine", path);
  if (!S_ISREG(info.st_mode)) return "not a regular file";
  if (std::string why = writable_by_others(info); !why.empty()) return why;
  if (static_cast<std::size_t>(info.st_size) > kKeyFileLimit) {
    return "larger than the " + std::to_string(kKeyFileLimit) + " bytes a public key takes";
  }
  std::string text(static_cast<std::size_t>(info.st_size) + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(file.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) host_fault("cannot read", path);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kKeyFileLimit) return "grows while it is read";
  text.resize(got);
  try {
    key = link::Ed25519PublicKey::from_pem(text);
  } catch (const std::runtime_error& failure) {
    return failure.what();
  }
  return {};
}

}  // namespace

const link::Ed25519PublicKey* TrustedKeys::find(const std::string& id) const {
  for (const TrustedKeyFile& file : files) {
    if (file.key && file.key->id() == id) return &*file.key;
  }
  return nullptr;
}

std::string TrustedKeys::ids() const {
  std::vector<std::string> seen;
  std::string text;
  for (const TrustedKeyFile& file : files) {
    if (!file.key || std::find(seen.begin(), seen.end(), file.key->id()) != seen.end()) continue;
    seen.push_back(file.key->id());
    if (!text.empty()) text += ", ";
    text += file.key->id();
  }
  return text.empty() ? std::string("none usable") : text;
}

TrustedKeys read_trusted_keys(const std::filesystem::path& folder) {
  TrustedKeys keys;
  const base::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    // Something else in the folder's place is the installation's fault, and fails closed; a fault
    // of the host (an I/O error, no descriptor left) is no verdict on any patch: tried again later.
    if (errno == ENOENT) return keys;
    if (!local::names_a_bad_path(errno)) host_fault("cannot open", folder);
    keys.folder_problem = folder.string() + " cannot be read: " + std::strerror(errno);
    return keys;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) host_fault("cannot examine", folder);
  if (std::string why = writable_by_others(info); !why.empty()) {
    keys.folder_problem = folder.string() + " is " + why + ": no key in it is trusted";
    return keys;
  }
  const int listing_fd = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
  if (listing_fd < 0) host_fault("cannot read", folder);
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listing_fd), &::closedir);
  if (!listing) {
    ::close(listing_fd);
    host_fault("cannot read", folder);
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) host_fault("cannot read", folder);
      break;
    }
    const std::string name = entry->d_name;
    if (name.size() <= 4 || !name.ends_with(".pub")) continue;
    TrustedKeyFile file{name, std::nullopt, {}};
    file.problem = read_key_file(fd.get(), folder / name, file.key);
    keys.files.push_back(std::move(file));
  }
  std::sort(keys.files.begin(), keys.files.end(),
            [](const TrustedKeyFile& a, const TrustedKeyFile& b) { return a.name < b.name; });
  return keys;
}

}  // namespace vandrel::agent
