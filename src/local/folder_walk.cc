#include "local/folder_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <set>
#include <stdexcept>
#include <utility>

#include "base/system_error.h"
#include "local/file_io.h"

namespace vandrel::local {
namespace {

// The name under which `parent` holds the folder `child` (of status `here`): first by the inode
// numbers its listing gives, then, for a folder that another file system is mounted on (whose
// listed inode is the one beneath), by the status of each name.
std::optional<std::string> name_in(int parent, const struct stat& here, bool same_device) {
  for (const bool by_status : {false, true}) {
    if (!by_status && !same_device) continue;
    base::UniqueFd listing_fd(::openat(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing_fd) return std::nullopt;
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listing_fd.get()), ::closedir);
    if (!listing) return std::nullopt;
    listing_fd.release();
    while (const dirent* entry = ::readdir(listing.get())) {
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      if (!by_status) {
        if (entry->d_ino == here.st_ino) return std::string(name);
        continue;
      }
      struct stat st {};
      if (::fstatat(parent, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == here.st_dev &&
          st.st_ino == here.st_ino) {
        return std::string(name);
      }
    }
  }
  return std::nullopt;
}

// The absolute path of the folder held as `folder`, with no link on the way, whatever its length.
// The kernel names it in one piece when it can (/proc/self/fd); a path longer than that (a tree
// many folders deep) is found a folder at a time, upwards from the folder itself, through
// descriptors only.
}  // namespace

std::string path_of_folder(int folder, const std::string& shown) {
  const std::string by_proc = "/proc/self/fd/" + std::to_string(folder);
  std::string resolved(PATH_MAX, '\0');
  const ssize_t length = ::readlink(by_proc.c_str(), resolved.data(), resolved.size());
  if (length > 0 && static_cast<std::size_t>(length) < resolved.size() && resolved.front() == '/') {
    resolved.resize(static_cast<std::size_t>(length));
    return resolved;
  }
  const bool too_long = length < 0 ? errno == ENAMETOOLONG : static_cast<std::size_t>(length) >= resolved.size();
  if (!too_long) throw HostFault(base::errno_text("cannot tell the path of the folder", shown));
  std::vector<std::string> names;
  base::UniqueFd current(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  for (;;) {
    struct stat here {};
    if (!current || ::fstat(current.get(), &here) != 0) {
      throw HostFault(base::errno_text("cannot tell the path of the folder", shown));
    }
    base::UniqueFd parent(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat above {};
    if (!parent || ::fstat(parent.get(), &above) != 0) {
      throw HostFault(base::errno_text("cannot tell the path of the folder", shown));
    }
    // The root is its own parent.
    if (above.st_dev == here.st_dev && above.st_ino == here.st_ino) break;
    std::optional<std::string> name = name_in(parent.get(), here, above.st_dev == here.st_dev);
    if (!name) throw HostFault("cannot tell the path of the folder " + shown + ": a folder on the way was moved");
    names.push_back(std::move(*name));
    current = std::move(parent);
  }
  // Gathered from the folder up: the path is the names the other way round.
  std::reverse(names.begin(), names.end());
  std::string path;
  for (const std::string& name : names) path.append("/").append(name);
  return path.empty() ? "/" : path;
}

namespace {

// The target of the link open at `link` (O_PATH): read through the same descriptor whose owner
// was checked, so that a link swapped in meanwhile is never the one followed.
std::optional<std::string> read_link(int link, const struct stat& examined) {
  std::string target(static_cast<std::size_t>(examined.st_size) + 1, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(link, "", target.data(), target.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

}  // namespace

const char* kind_of(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

std::vector<std::string> FolderWalk::parts_of(std::string_view path) {
  std::vector<std::string> parts;
  for_each_part(path, [&parts](std::string_view part) { parts.emplace_back(part); });
  return parts;
}

void FolderWalk::fail(std::string_view what, const std::string& shown, int error) const {
  const std::string text = base::errno_text(what, shown, error);
  if (links_ == Links::follow_roots && names_a_bad_path(error)) throw std::runtime_error(text);
  throw HostFault(text, error);
}

base::UniqueFd FolderWalk::descend(base::UniqueFd from, std::string_view path, std::string& shown) {
  base::UniqueFd current = std::move(from);
  for (const std::string& part : parts_of(path)) {
    shown.append("/").append(part);
    std::optional<base::UniqueFd> next = step(current.get(), part, shown);
    if (!next) fail("cannot open the folder", shown, ENOENT);
    current = std::move(*next);
  }
  return current;
}

std::optional<base::UniqueFd> FolderWalk::step(int folder, const std::string& part, const std::string& shown) {
  base::UniqueFd next(::openat(folder, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (next) return next;
  const int error = errno;
  if (error == ENOENT) return std::nullopt;
  if (links_ == Links::follow_roots && (error == ENOTDIR || error == ELOOP)) {
    const base::UniqueFd link(::openat(folder, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!link || ::fstat(link.get(), &st) != 0) fail("cannot examine", shown, errno);
    if (S_ISLNK(st.st_mode)) return follow(folder, link.get(), shown);
    throw std::runtime_error(shown + " is not a folder");
  }
  fail("cannot open the folder", shown, error);
}

base::UniqueFd FolderWalk::follow(int folder, int link, const std::string& shown) {
  struct stat examined {};
  if (::fstat(link, &examined) != 0) fail("cannot examine", shown, errno);
  if (examined.st_uid != 0) {
    throw std::runtime_error(shown + " is a symbolic link owned by user id " + std::to_string(examined.st_uid) +
                             ", not by root: not followed");
  }
  if (--links_left_ < 0) throw std::runtime_error(shown + ": too many symbolic links");
  const std::optional<std::string> target = read_link(link, examined);
  if (!target) fail("cannot read the symbolic link", shown, errno);
  base::UniqueFd start(target->starts_with('/') ? ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                                : ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!start) fail("cannot follow the symbolic link", shown, errno);
  // Failure texts behind the link name the path that the link leads to.
  std::string through = target->starts_with('/') ? std::string() : shown.substr(0, shown.rfind('/'));
  return descend(std::move(start), *target, through);
}

base::UniqueFd open_resolved(const std::string& path) {
  base::UniqueFd root(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) throw HostFault(base::errno_text("cannot open", "/"), errno);
  std::string shown;
  return FolderWalk(FolderWalk::Links::follow_none).descend(std::move(root), path, shown);
}

std::vector<std::string> names_in(int folder, const std::function<bool(std::string_view, unsigned char)>& wanted) {
  std::vector<std::string> names;
  // The listing has a descriptor of its own, which closedir() closes.
  base::UniqueFd listing_fd(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing_fd) return names;
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listing_fd.get()), ::closedir);
  if (!listing) return names;
  listing_fd.release();
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != ".." && wanted(name, entry->d_type)) names.emplace_back(name);
  }
  return names;
}

void visit_folders(int root, const std::string& shown, const std::function<void(int, const std::string&)>& visit) {
  std::set<std::pair<dev_t, ino_t>> seen;
  std::vector<std::pair<base::UniqueFd, std::string>> to_visit;
  to_visit.emplace_back(base::UniqueFd(::fcntl(root, F_DUPFD_CLOEXEC, 0)), shown);
  while (!to_visit.empty()) {
    auto [folder, path] = std::move(to_visit.back());
    to_visit.pop_back();
    struct stat here {};
    if (!folder || ::fstat(folder.get(), &here) != 0 || !seen.emplace(here.st_dev, here.st_ino).second) continue;
    visit(folder.get(), path);
    const std::vector<std::string> below = names_in(folder.get(), [](std::string_view, unsigned char type) {
      return type == DT_DIR || type == DT_LNK || type == DT_UNKNOWN;
    });
    for (const std::string& name : below) {
      const std::string below_shown = path + "/" + name;
      try {
        FolderWalk walk;
        if (std::optional<base::UniqueFd> next = walk.step(folder.get(), name, below_shown)) {
          to_visit.emplace_back(std::move(*next), below_shown);
        }
      } catch (const std::exception&) {
        // Not a folder, or a link that is not followed: nothing to visit there.
      }
    }
  }
}

}  // namespace vandrel::local
