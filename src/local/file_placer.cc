#include "local/file_placer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>

#include "base/system_error.h"
#include "base/utf8.h"
#include "local/file_io.h"
#include "local/replacement_file.h"
#include "base/unique_fd.h"

namespace vandrel::local {
namespace {

// As many as the kernel follows in one path.
constexpr int kLinksFollowed = 40;

// What a failed system call on a path means: these say that the path named something that is not
// there or not what it must be, which is the fault of whoever named it. Everything else (no
// space, I/O errors, a read-only file system, missing rights) is the host's.
bool names_a_bad_path(int error) {
  return error == ENOENT || error == ENOTDIR || error == EEXIST || error == EISDIR || error == ENAMETOOLONG ||
         error == ELOOP;
}

[[noreturn]] void fail(std::string_view what, const std::string& shown, int error = errno) {
  const std::string text = base::errno_text(what, shown, error);
  if (names_a_bad_path(error)) throw std::runtime_error(text);
  throw HostFault(text);
}

[[noreturn]] void refuse(const std::string& text) { throw std::runtime_error(text); }

// A part of the target path may neither start at the root nor climb out with "..", and a NUL
// would cut it short.
void check_path_part(std::string_view part, const std::filesystem::path& root) {
  const auto quoted = [&] { return base::quote_for_message(part); };
  if (part.starts_with('/')) refuse("absolute path " + quoted());
  if (part.find('\0') != std::string_view::npos) refuse("path holds a NUL character: " + quoted());
  for (std::size_t begin = 0;;) {
    const std::size_t end = part.find('/', begin);
    if (part.substr(begin, end - begin) == "..") refuse("path leaves " + root.string() + ": " + quoted());
    if (end == std::string_view::npos) break;
    begin = end + 1;
  }
}

const char* kind_of(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

// The target of the link open at `link` (O_PATH): read through the same descriptor whose owner
// was checked, so that a link swapped in meanwhile is never the one followed.
std::string read_link(int link, const struct stat& examined, const std::string& shown) {
  std::string target(static_cast<std::size_t>(examined.st_size) + 1, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(link, "", target.data(), target.size());
    if (n < 0) fail("cannot read the symbolic link", shown);
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// Walks folders from an open folder, one name at a time, opening each without following a link;
// a link is examined and followed by hand, only when root owns it. Folders are created only where
// the walk itself stands, never along what a link names: a link that leads nowhere fails.
class FolderWalk {
 public:
  // Every folder that receives a new entry is noted in `touched` (see FilePlacer).
  explicit FolderWalk(std::map<dev_t, std::string>& touched) : touched_(touched) {}

  // Descends from `from` through the "/"-separated parts of `path`, creating missing ones when
  // `create`; `shown` is the path walked so far, as failure texts name it, and grows with the walk.
  base::UniqueFd descend(base::UniqueFd from, std::string_view path, std::string& shown, bool create) {
    base::UniqueFd current = std::move(from);
    for (std::size_t begin = 0; begin <= path.size();) {
      const std::size_t end = std::min(path.find('/', begin), path.size());
      const std::string part(path.substr(begin, end - begin));
      begin = end + 1;
      if (part.empty()) continue;
      const std::string parent = shown;
      shown.append("/").append(part);
      current = step(current.get(), part, parent, shown, create);
    }
    return current;
  }

 private:
  base::UniqueFd step(int folder, const std::string& part, const std::string& parent, std::string& shown, bool create) {
    for (;;) {
      base::UniqueFd next(::openat(folder, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next) return next;
      const int error = errno;
      if (error == ENOENT && create) {
        // Another creator may win the race; either way the folder is there for the next open.
        if (::mkdirat(folder, part.c_str(), 0777) == 0) {
          note_touched(folder, parent);
        } else if (errno != EEXIST) {
          fail("cannot create the folder", shown);
        }
        continue;
      }
      if (error == ENOTDIR || error == ELOOP) {
        base::UniqueFd link(::openat(folder, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!link || ::fstat(link.get(), &st) != 0) fail("cannot examine", shown);
        if (S_ISLNK(st.st_mode)) return follow(folder, link.get(), st, shown);
        refuse(shown + " is not a folder");
      }
      fail("cannot open the folder", shown, error);
    }
  }

  base::UniqueFd follow(int folder, int link, const struct stat& examined, std::string& shown) {
    if (examined.st_uid != 0) {
      refuse(shown + " is a symbolic link owned by user id " + std::to_string(examined.st_uid) +
             ", not by root: not followed");
    }
    if (--links_left_ < 0) refuse(shown + ": too many symbolic links");
    const std::string target = read_link(link, examined, shown);
    base::UniqueFd start(target.starts_with('/') ? ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                           : ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!start) fail("cannot follow the symbolic link", shown);
    // Failure texts behind the link name the path that the link leads to.
    std::string through = target.starts_with('/') ? std::string() : shown.substr(0, shown.rfind('/'));
    return descend(std::move(start), target, through, false);
  }

  void note_touched(int folder, const std::string& shown) {
    struct stat st {};
    if (::fstat(folder, &st) == 0) touched_.emplace(st.st_dev, shown);
  }

  std::map<dev_t, std::string>& touched_;
  int links_left_ = kLinksFollowed;
};

}  // namespace

void FilePlacer::place(const std::vector<std::string>& components, std::string_view file_name,
                       std::string_view content, const Owner* give_to) {
  for (const auto& component : components) check_path_part(component, root_);
  check_path_part(file_name, root_);
  const std::size_t last_slash = file_name.rfind('/');
  const std::string leaf(last_slash == std::string_view::npos ? file_name : file_name.substr(last_slash + 1));
  if (is_replacement_name(leaf)) {
    refuse("file name is kept for the agent's own new files: " + base::quote_for_message(file_name));
  }

  std::string shown = root_.string();
  base::UniqueFd root(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) throw HostFault(base::errno_text("cannot open", root_));
  base::UniqueFd folder = std::move(root);
  FolderWalk walk(touched_);
  for (const auto& component : components) folder = walk.descend(std::move(folder), component, shown, true);
  if (last_slash != std::string_view::npos) {
    folder = walk.descend(std::move(folder), file_name.substr(0, last_slash), shown, false);
  }
  const std::string folder_shown = shown;
  shown.append("/").append(leaf);
  if (leaf.empty()) refuse("file name names a folder, not a file: " + base::quote_for_message(file_name));

  struct stat here {};
  if (::fstat(folder.get(), &here) != 0) fail("cannot examine", folder_shown);
  if (cleared_folders_.emplace(here.st_dev, here.st_ino).second) remove_leftovers(folder.get());

  struct stat old {};
  const bool existed = ::fstatat(folder.get(), leaf.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (!existed && errno != ENOENT) fail("cannot examine", shown);
  if (existed && !S_ISREG(old.st_mode)) refuse("not a regular file: " + shown + " is " + kind_of(old.st_mode));

  ReplacementFile file(folder.get(), shown);
  if (existed) file.copy_owner_and_mode(old);
  int owner_error = 0;
  if (give_to != nullptr && ::fchown(file.fd(), give_to->uid, give_to->gid) != 0) owner_error = errno;
  file.write(content);
  file.commit(leaf);
  touched_.emplace(here.st_dev, folder_shown);
  if (owner_error != 0) {
    throw std::runtime_error("cannot give " + shown + " to " + give_to->name + ": " + std::strerror(owner_error));
  }
}

void FilePlacer::make_durable() {
  for (auto it = touched_.begin(); it != touched_.end(); it = touched_.erase(it)) {
    const std::string& folder = it->second;
    const base::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) throw HostFault(base::errno_text("cannot open", folder));
    if (::syncfs(fd.get()) != 0) throw HostFault(base::errno_text("cannot flush the file system of", folder));
  }
}

}  // namespace vandrel::local
