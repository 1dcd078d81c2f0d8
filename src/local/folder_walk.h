// Walking folders by descriptors, one name at a time, so that no path is ever resolved twice: the
// one way the agent reaches a folder under the server directory, for placing a file, for a
// patch's steps and for sweeping what a crash left.
//
// A walk opens each part without following a link. A symbolic link on the way is followed by hand
// only when the walk is told to and root owns it (what it leads to must exist; at most 40 are
// followed), so that an operator's link to another disk works but a link another account planted
// never leads anywhere. A walk that follows no link reaches a folder by a path the kernel once
// resolved, and finds a link put on that path since as a changed path. Failures: a name that is
// not there or not a folder throws std::runtime_error (the fault of whoever named it), a failure
// of the host HostFault; a walk that follows no link throws HostFault for both, the path having
// changed under it. One thread uses a walk.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"

namespace vandrel::local {

class FolderWalk {
 public:
  enum class Links { follow_roots, follow_none };
  explicit FolderWalk(Links links = Links::follow_roots) : links_(links) {}

  // Descends from `from` through the "/"-separated parts of `path`, all of which must exist;
  // `shown` is the path walked so far, as failure texts name it, and grows with the walk.
  base::UniqueFd descend(base::UniqueFd from, std::string_view path, std::string& shown);
  // The folder `part` in `folder`, or nullopt when nothing by that name is there.
  std::optional<base::UniqueFd> step(int folder, const std::string& part, const std::string& shown);

  // Calls `take` with each "/"-separated part of `path` that is not empty, in order.
  template <typename Take>
  static void for_each_part(std::string_view path, Take&& take) {
    for (std::size_t begin = 0; begin <= path.size();) {
      const std::size_t end = std::min(path.find('/', begin), path.size());
      if (end > begin) take(path.substr(begin, end - begin));
      begin = end + 1;
    }
  }
  static std::vector<std::string> parts_of(std::string_view path);

 private:
  base::UniqueFd follow(int folder, int link, const std::string& shown);
  [[noreturn]] void fail(std::string_view what, const std::string& shown, int error) const;

  Links links_;
  int links_left_ = 40;  // as many as the kernel follows in one path
};

// The folder at an absolute path that holds no link, walked without following any.
base::UniqueFd open_resolved(const std::string& path);

// The absolute path of the folder held as `folder`, with no link on the way, whatever its length;
// `shown` names it in failure texts (HostFault).
std::string path_of_folder(int folder, const std::string& shown);

// Calls `visit` with `root` (shown as `shown`) and with every folder below it, each once however
// many ways lead to it, following the links a walk follows; folders that cannot be opened are
// passed over. `visit` gets the folder open and its path as shown.
void visit_folders(int root, const std::string& shown, const std::function<void(int, const std::string&)>& visit);

// The names in `folder` (not "." or "..") that `wanted` takes, given each name and its type as the
// listing says it (a DT_ value; DT_UNKNOWN where the file system does not say); none when the
// folder cannot be listed. `folder` stays open and the caller's.
std::vector<std::string> names_in(int folder, const std::function<bool(std::string_view, unsigned char)>& wanted);

// "a symbolic link", "a folder", "a FIFO", ...: what a file of that mode is, for failure texts.
const char* kind_of(mode_t mode);

}  // namespace vandrel::local
