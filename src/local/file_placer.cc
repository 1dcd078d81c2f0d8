#include "local/file_placer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/safe_text.h"
#include "base/system_error.h"
#include "base/unique_fd.h"
#include "local/file_io.h"
#include "local/folder_walk.h"
#include "local/replacement_file.h"

namespace vandrel::local {
namespace {

[[noreturn]] void fail(std::string_view what, const std::string& shown, int error = errno) {
  const std::string text = base::errno_text(what, shown, error);
  if (names_a_bad_path(error)) throw std::runtime_error(text);
  throw HostFault(text, error);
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

}  // namespace

FilePlacer::NewFile FilePlacer::begin(const std::vector<std::string>& components, std::string_view file_name,
                                      const Owner* give_to) {
  for (const auto& component : components) check_path_part(component, root_);
  check_path_part(file_name, root_);
  const std::size_t last_slash = file_name.rfind('/');
  const std::string leaf(last_slash == std::string_view::npos ? file_name : file_name.substr(last_slash + 1));
  if (is_reserved_name(leaf)) {
    refuse("file name is kept for the agent's own new files: " + base::quote_for_message(file_name));
  }
  // The target folder's path below the root, "/" before each part: most files go to a folder an
  // earlier file went to, and that is found without taking the path apart into parts.
  std::string key;
  const auto append_parts = [&key](std::string_view path) {
    FolderWalk::for_each_part(path, [&key](std::string_view part) { key.append("/").append(part); });
  };
  for (const auto& component : components) append_parts(component);
  if (last_slash != std::string_view::npos) append_parts(file_name.substr(0, last_slash));

  if (const auto known = known_.find(key); known != known_.end()) {
    if (leaf.empty()) refuse("file name names a folder, not a file: " + base::quote_for_message(file_name));
    NewFile file(*this, known->second.fd, known->second.device, known->second.shown, {}, known->second.shown, leaf,
                 key);
    file.examine_target(give_to);
    return file;
  }
  if (const auto pending = pending_.find(key); pending != pending_.end()) {
    // Folders that the walk of an earlier file found missing, and that no commit has made yet.
    if (leaf.empty()) refuse("file name names a folder, not a file: " + base::quote_for_message(file_name));
    const PendingFolder& walked = pending->second;
    NewFile file(*this, walked.existing, walked.device, walked.existing_shown, walked.missing, walked.shown, leaf, key);
    file.examine_target(give_to);
    return file;
  }

  std::vector<std::string> parts;
  for (const auto& component : components) {
    for (std::string& part : FolderWalk::parts_of(component)) parts.push_back(std::move(part));
  }
  const std::vector<std::string> leading_parts =
      last_slash == std::string_view::npos ? std::vector<std::string>() : FolderWalk::parts_of(file_name.substr(0, last_slash));

  base::UniqueFd folder(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) throw HostFault(base::errno_text("cannot open", root_));
  // The components' folders as far as they exist; the rest are made only once the content is
  // whole, so that a record cut short leaves no folder behind.
  std::string shown = root_.string();
  std::string existing_key;
  std::vector<std::string> missing;
  FolderWalk walk;
  for (std::string& part : parts) {
    if (missing.empty()) {
      std::optional<base::UniqueFd> next = walk.step(folder.get(), part, shown + "/" + part);
      if (next) {
        shown.append("/").append(part);
        existing_key.append("/").append(part);
        folder = std::move(*next);
        continue;
      }
    }
    missing.push_back(std::move(part));
  }
  const std::string existing_shown = shown;
  for (const auto& part : missing) shown.append("/").append(part);
  if (!leading_parts.empty()) {
    if (!missing.empty()) fail("cannot open the folder", shown + "/" + leading_parts.front(), ENOENT);
    folder = walk.descend(std::move(folder), file_name.substr(0, last_slash), shown);
  }
  if (leaf.empty()) refuse("file name names a folder, not a file: " + base::quote_for_message(file_name));

  const std::string folder_shown = missing.empty() ? shown : existing_shown;
  struct stat here {};
  if (::fstat(folder.get(), &here) != 0) fail("cannot examine", folder_shown);
  if (cleared_folders_.emplace(here.st_dev, here.st_ino).second) remove_leftovers(folder.get());

  if (!missing.empty()) {
    // The folder that exists is held once for every path below it still to be made (a patch's
    // new folders side by side), and known for the files that go into it.
    const auto known = known_.find(existing_key);
    std::shared_ptr<base::UniqueFd> existing = known != known_.end() && known->second.device == here.st_dev
                                                   ? known->second.fd
                                                   : remember(existing_key, std::move(folder), here.st_dev, folder_shown);
    if (pending_.size() >= kPendingFolders) pending_.clear();
    pending_[key] = PendingFolder{existing, here.st_dev, folder_shown, missing, shown};
    NewFile file(*this, std::move(existing), here.st_dev, folder_shown, std::move(missing), shown, leaf, key);
    file.examine_target(give_to);
    return file;
  }
  NewFile file(*this, remember(key, std::move(folder), here.st_dev, shown), here.st_dev, shown, {}, shown, leaf, key);
  file.examine_target(give_to);
  return file;
}

std::shared_ptr<base::UniqueFd> FilePlacer::remember(const std::string& key, base::UniqueFd folder, dev_t device,
                                                     const std::string& shown) {
  if (known_.size() >= kKnownFolders) known_.clear();
  pending_.erase(key);
  auto shared = std::make_shared<base::UniqueFd>(std::move(folder));
  known_[key] = KnownFolder{shared, device, shown};
  return shared;
}

void FilePlacer::forget_folders() {
  known_.clear();
  pending_.clear();
}

FilePlacer::NewFile::NewFile(FilePlacer& placer, std::shared_ptr<base::UniqueFd> folder, dev_t device,
                             std::string folder_shown, std::vector<std::string> missing, std::string target_folder_shown,
                             std::string leaf, std::string key)
    : placer_(placer),
      folder_(folder->get()),
      folder_holder_(std::move(folder)),
      device_(device),
      folder_shown_(std::move(folder_shown)),
      missing_(std::move(missing)),
      shown_(std::move(target_folder_shown)),
      leaf_(std::move(leaf)),
      key_(std::move(key)),
      file_(std::make_unique<ReplacementFile>(folder_, shown_ + "/" + leaf_,
                                              ReplacementFile::Kind::anonymous_where_possible,
                                              placer.new_files_ == NewFiles::agents_own ? 0600 : 0666)) {}

FilePlacer::NewFile::~NewFile() = default;
FilePlacer::NewFile::NewFile(NewFile&&) noexcept = default;

void FilePlacer::NewFile::examine_target(const Owner* give_to) {
  if (missing_.empty()) {
    struct stat old {};
    const bool existed = ::fstatat(folder_, leaf_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (!existed && errno != ENOENT) fail("cannot examine", shown_ + "/" + leaf_);
    if (existed && !S_ISREG(old.st_mode)) {
      refuse("not a regular file: " + shown_ + "/" + leaf_ + " is " + kind_of(old.st_mode));
    }
    if (existed && placer_.new_files_ == NewFiles::as_target) file_->copy_owner_and_mode(old);
    target_absent_ = !existed;
  }
  if (give_to != nullptr && ::fchown(file_->fd(), give_to->uid, give_to->gid) != 0) {
    owner_failure_ = "cannot give " + shown_ + "/" + leaf_ + " to " + give_to->name + ": " + std::strerror(errno);
  }
}

void FilePlacer::NewFile::write(std::string_view chunk) { file_->write(chunk); }

void FilePlacer::NewFile::commit() { put_in_place(true); }

void FilePlacer::NewFile::commit_synced_by_caller() { put_in_place(false); }

void FilePlacer::NewFile::put_in_place(bool synced) {
  // The folders that were missing, made now that the content is whole. A new folder is on the
  // file system of the folder it is made in, so the new file can be renamed into it.
  int target = folder_;
  std::string shown = folder_shown_;
  // Another file of the same folder may have made the folders since this one was begun.
  std::shared_ptr<base::UniqueFd> made_before;
  if (!missing_.empty()) {
    if (const auto known = placer_.known_.find(key_); known != placer_.known_.end() && known->second.device == device_) {
      made_before = known->second.fd;
      target = made_before->get();
      shown = known->second.shown;
    }
  }
  for (const auto& part : missing_) {
    if (made_before) break;
    shown.append("/").append(part);
    if (::mkdirat(target, part.c_str(), 0777) != 0 && errno != EEXIST) {
      fail("cannot create the folder", shown);
    }
    made_folder_.reset(::openat(target, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!made_folder_) fail("cannot open the folder", shown);
    target = made_folder_.get();
  }
  if (synced) {
    file_->commit(target, leaf_);
  } else {
    file_->commit_synced_by_caller(target, leaf_, target_absent_);
  }
  if (made_folder_) placer_.remember(key_, std::move(made_folder_), device_, shown);
  if (!owner_failure_.empty()) throw std::runtime_error(owner_failure_);
}

FilePlacer::Staged FilePlacer::NewFile::stage(const std::function<void(const Staged&)>& record) {
  if (!owner_failure_.empty()) throw std::runtime_error(owner_failure_);
  Staged staged;
  staged.folder = path_of_folder(folder_, folder_shown_);
  staged.missing = missing_;
  staged.leaf = leaf_;
  staged.target = key_ + "/" + leaf_;
  struct stat content {};
  if (::fstat(file_->fd(), &content) != 0) throw HostFault(base::errno_text("cannot examine the new file for", shown_ + "/" + leaf_));
  staged.inode = content.st_ino;
  staged.staged = new_reserved_name(".staged");
  staged.device = device_;
  staged.folder_fd = folder_holder_;
  record(staged);
  file_->keep_staged(staged.staged);
  return staged;
}

void FilePlacer::place(const std::vector<std::string>& components, std::string_view file_name,
                       std::string_view content, const Owner* give_to) {
  NewFile file = begin(components, file_name, give_to);
  file.write(content);
  file.commit();
}

}  // namespace vandrel::local
