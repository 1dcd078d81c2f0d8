#include "local/replacement_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "base/system_error.h"
#include "local/file_io.h"
#include "local/folder_walk.h"

namespace vandrel::local {
namespace {

constexpr std::string_view kPrefix = ".vandrel-agent-";
constexpr std::string_view kSuffix = ".tmp";
constexpr std::string_view kReservedSuffixes[] = {".tmp", ".staged", ".kept"};
constexpr std::size_t kHexDigits = 16;
// Names are unique by construction; the retries only cover a file someone else put there.
constexpr int kNameAttempts = 16;

bool is_name_of_kind(std::string_view name, std::string_view suffix) {
  if (name.size() != kPrefix.size() + kHexDigits + suffix.size()) return false;
  if (!name.starts_with(kPrefix) || !name.ends_with(suffix)) return false;
  for (const char c : name.substr(kPrefix.size(), kHexDigits)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string new_replacement_name() { return new_reserved_name(kSuffix); }

}  // namespace

std::string new_reserved_name(std::string_view suffix) {
  // Unlike from one process to the next (process id and start time), and within a process by the
  // counter; a name that is taken all the same is met by O_EXCL or EEXIST and another is tried.
  static const std::uint64_t process_seed =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) * 0x9E3779B97F4A7C15ULL ^
      (static_cast<std::uint64_t>(::getpid()) << 32);
  static std::uint64_t counter = 0;
  std::uint64_t mixed = process_seed ^ (++counter * 0xBF58476D1CE4E5B9ULL);
  std::string name(kPrefix);
  name.append(kHexDigits, '0').append(suffix);
  for (std::size_t i = 0; i < kHexDigits; ++i, mixed >>= 4) {
    name[kPrefix.size() + kHexDigits - 1 - i] = "0123456789abcdef"[mixed & 0xF];
  }
  return name;
}

namespace {

[[noreturn]] void fail(std::string_view what, std::string_view shown, int error = errno) {
  throw HostFault(base::errno_text(what, std::string(shown), error));
}

}  // namespace

bool is_replacement_name(std::string_view name) { return is_name_of_kind(name, kSuffix); }

bool is_reserved_name(std::string_view name) {
  for (const std::string_view suffix : kReservedSuffixes) {
    if (is_name_of_kind(name, suffix)) return true;
  }
  return false;
}

ReplacementFile::ReplacementFile(int folder, std::string shown_target, Kind kind, mode_t mode)
    : folder_(folder), shown_(std::move(shown_target)) {
  if (kind == Kind::anonymous_where_possible) {
    fd_.reset(::openat(folder_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    if (fd_) return;
    // These say that the file system (or the kernel) has no anonymous files; anything else is a
    // real failure that a named file would meet as well.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) fail("cannot create a new file for", shown_);
  }
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = new_replacement_name();
    fd_.reset(::openat(folder_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd_) {
      temp_name_ = std::move(name);
      return;
    }
    if (errno != EEXIST) break;
  }
  fail("cannot create a new file for", shown_);
}

ReplacementFile::~ReplacementFile() {
  if (!committed_ && !temp_name_.empty()) ::unlinkat(folder_, temp_name_.c_str(), 0);
}

void ReplacementFile::copy_owner_and_mode(const struct stat& old) {
  // Owner first: changing the owner clears set-id bits that the mode then brings back.
  if (::fchown(fd_.get(), old.st_uid, old.st_gid) != 0) fail("cannot give the new file the owner of", shown_);
  if (::fchmod(fd_.get(), old.st_mode & 07777) != 0) fail("cannot give the new file the mode of", shown_);
}

void ReplacementFile::write(std::string_view data) {
  if (!write_all(fd_.get(), data)) fail("cannot write", shown_);
}

bool ReplacementFile::link_as(int folder, const std::string& name) {
  // Linking a descriptor by itself needs CAP_DAC_READ_SEARCH, which root has; others go through
  // the descriptor's name under /proc.
  int linked = ::linkat(fd_.get(), "", folder, name.c_str(), AT_EMPTY_PATH);
  if (linked != 0 && (errno == ENOENT || errno == EPERM)) {
    const std::string by_proc = "/proc/self/fd/" + std::to_string(fd_.get());
    linked = ::linkat(AT_FDCWD, by_proc.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW);
  }
  if (linked != 0) return false;
  folder_ = folder;
  temp_name_ = name;
  return true;
}

void ReplacementFile::link_anonymous_file(int folder, std::string_view suffix) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    if (link_as(folder, new_reserved_name(suffix))) return;
    if (errno != EEXIST) break;
  }
  fail("cannot name the new file for", shown_);
}

void ReplacementFile::commit(std::string_view name) { commit(folder_, name); }

void ReplacementFile::commit_unsynced(std::string_view name) { put_in_place(folder_, name); }

void ReplacementFile::commit_synced_by_caller(int folder, std::string_view name, bool target_absent) {
  put_in_place(folder, name, target_absent);
}

void ReplacementFile::commit(int folder, std::string_view name) {
  if (::fsync(fd_.get()) != 0) fail("cannot flush the new content of", shown_);
  put_in_place(folder, name);
}

void ReplacementFile::keep_staged(const std::string& name) {
  const bool named = temp_name_.empty()
                         ? link_as(folder_, name)
                         : ::renameat2(folder_, temp_name_.c_str(), folder_, name.c_str(), RENAME_NOREPLACE) == 0;
  if (!named) fail("cannot name the new file for", shown_);
  temp_name_ = name;
  if (::close(fd_.release()) != 0) fail("cannot write", shown_);
  committed_ = true;
}

void ReplacementFile::put_in_place(int folder, std::string_view name, bool target_absent) {
  if (temp_name_.empty() && target_absent) {
    // A name nothing has: the link makes the whole file appear at once, and saves the rename.
    // Until the close below succeeds the name counts as the new file's own, which the destructor
    // removes should the close fail.
    const std::string target(name);
    if (link_as(folder, target)) {
      if (::close(fd_.release()) != 0) fail("cannot write", shown_);
      committed_ = true;
      return;
    }
    if (errno != EEXIST) fail("cannot name the new file for", shown_);
  }
  if (temp_name_.empty()) link_anonymous_file(folder, kSuffix);
  if (::close(fd_.release()) != 0) fail("cannot write", shown_);
  if (::renameat(folder_, temp_name_.c_str(), folder, std::string(name).c_str()) != 0) {
    fail("cannot replace", shown_);
  }
  committed_ = true;
}

bool remove_leftovers(int folder) {
  bool none_left = true;
  for (const std::string& name : names_in(folder, [](std::string_view name, unsigned char) {
         return is_replacement_name(name);
       })) {
    if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) none_left = false;
  }
  return none_left;
}

bool remove_leftovers(const std::filesystem::path& folder) {
  const base::UniqueFd opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened) return errno == ENOENT;
  return remove_leftovers(opened.get());
}

void sync_folder(int folder, std::string_view shown) {
  if (::fsync(folder) != 0) fail("cannot flush the folder", shown);
}

}  // namespace vandrel::local
