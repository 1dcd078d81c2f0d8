// Puts delivered files in place under one folder (the server directory), whole or not at all.
//
// A file is named by folder components, outermost first, and a file name. Neither may start with
// "/", hold a ".." segment or a NUL; they are refused before anything is created. A symbolic link
// on the way is followed only when root owns it, so that an operator's link to another disk works
// but a link that another account planted never leads a write elsewhere; what a link leads to
// must exist. The target must be a regular file or nothing: a link or anything else there is
// refused. A "/" in the file name leads into folders that must already exist, and no file may
// take a name the agent reserves for its own (see is_reserved_name).
//
// A file is begun, written piece by piece as its content arrives, and committed: only then are the
// components' missing folders made (default permission bits, the agent's own account) and the
// target replaced in one rename (ReplacementFile), content synced first. A file that is not
// committed leaves nothing behind, no folder either. An existing file's owner, group and
// permission bits carry over; a new file gets the defaults. Failures: a refused path or target
// throws std::runtime_error (trying again would not help); a failure of the host (no space, an
// I/O error, a read-only file system, a failed write, sync or rename) throws HostFault, and the
// target keeps its old content. One thread uses it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "local/accounts.h"

namespace vandrel::local {

class ReplacementFile;

class FilePlacer {
 public:
  // A file's content kept beside its target, to be put in place later (see NewFile::stage).
  struct Staged {
    // The folder the staged file lies in: the deepest folder of the target's path that exists,
    // as an absolute path with every link resolved.
    std::string folder;
    // The folders below it that the target's path needs and that did not exist, outermost first.
    std::vector<std::string> missing;
    std::string leaf;    // the target's name in its own folder
    std::string target;  // the target's path below the root, "/" before each part, as it was named
    std::string staged;  // the staged file's name in `folder`
    dev_t device = 0;    // the file system of the folder, the staged file and the target
    ino_t inode = 0;     // the staged file's
    // The folder, open: a way to that file system that needs no path.
    std::shared_ptr<base::UniqueFd> folder_fd;
  };

  // One file on its way: its content is written piece by piece, and only commit() puts it in
  // place. Dropped without commit(), it leaves nothing behind: no file and no folder.
  class NewFile {
   public:
    ~NewFile();
    NewFile(NewFile&&) noexcept;
    NewFile& operator=(NewFile&&) = delete;
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    // Appends to the content. Throws HostFault.
    void write(std::string_view chunk);
    // Makes the missing folders and replaces the target with the new file, synced. Throws
    // HostFault, std::runtime_error for a folder that can no longer be made or for an owner
    // change that failed (the file is placed all the same).
    void commit();
    // The same, for a file whose content the caller has made durable (see PlacementBatch).
    void commit_synced_by_caller();
    // The file system the new file is on, and a folder of it held open: a way to sync it.
    dev_t device() const { return device_; }
    const std::shared_ptr<base::UniqueFd>& folder() const { return folder_holder_; }
    const std::string& folder_shown() const { return folder_shown_; }
    // Keeps the content, unsynced, as a staged file under a new reserved name in the deepest
    // folder of the target's path that exists, and says where it is and where it is to go.
    // `record` is told all of that before the file takes the name, so that a kill leaves no staged
    // file that was not recorded; when it throws, nothing is staged. Nothing else changes: no
    // folder is made, the target stays as it is. Throws HostFault, std::runtime_error for an owner
    // change that failed (nothing is staged then).
    Staged stage(const std::function<void(const Staged&)>& record);

   private:
    friend class FilePlacer;
    NewFile(FilePlacer& placer, std::shared_ptr<base::UniqueFd> folder, dev_t device, std::string folder_shown,
            std::vector<std::string> missing, std::string target_folder_shown, std::string leaf, std::string key);
    // Refuses a target that is not a regular file; copies an old file's owner and mode.
    void examine_target(const Owner* give_to);
    void put_in_place(bool synced);

    FilePlacer& placer_;
    int folder_;                        // the deepest folder of the path that exists
    // That folder, shared with the placer's open folders so that it outlives both.
    std::shared_ptr<base::UniqueFd> folder_holder_;
    dev_t device_;                      // its file system, and so the new file's
    std::string folder_shown_;          // its path, as failure texts name it
    std::vector<std::string> missing_;  // the folders below it still to be made
    std::string shown_;                 // the target folder's path
    std::string leaf_;                  // the target's name in it
    std::string key_;                   // the target folder's path below the root
    // The last folder commit() made; declared before the new file, which may be named in it and
    // must be removed from it while it is still open when the commit fails.
    base::UniqueFd made_folder_;
    std::unique_ptr<ReplacementFile> file_;
    std::string owner_failure_;
    // Nothing had the target's name when the file was begun (its folder did not even exist).
    bool target_absent_ = true;
  };

  // Who may change a new file before it is in place: it carries over the owner and mode of the
  // file it replaces from the start, or is the agent's alone (mode 0600) until whoever puts it in
  // place gives it its owner and mode (a patch's staged files, checked before they are swapped in).
  enum class NewFiles { as_target, agents_own };

  explicit FilePlacer(std::filesystem::path root, NewFiles new_files = NewFiles::as_target)
      : root_(std::move(root)), new_files_(new_files) {}

  // Starts a file for root/components.../file_name: the path is checked and the target examined
  // now, before any content comes, and refused (std::runtime_error) or failed (HostFault) at once.
  // With `give_to`, the file is to belong to that owner.
  NewFile begin(const std::vector<std::string>& components, std::string_view file_name,
                const Owner* give_to = nullptr);

  // begin(), the whole content, commit().
  void place(const std::vector<std::string>& components, std::string_view file_name, std::string_view content,
             const Owner* give_to = nullptr);

  // Closes the folders kept open since the last call. Folders that a placement walked are kept
  // open, so that the next file for the same folder needs no walk; call this once a set or a
  // patch is done, so that nothing stays open while the agent waits.
  void forget_folders();

 private:
  std::filesystem::path root_;
  NewFiles new_files_;
  struct KnownFolder {
    std::shared_ptr<base::UniqueFd> fd;
    dev_t device = 0;
    std::string shown;
  };
  // At most this many folders are kept open at once, and this many paths still to be made.
  static constexpr std::size_t kKnownFolders = 256;
  static constexpr std::size_t kPendingFolders = 256;
  std::shared_ptr<base::UniqueFd> remember(const std::string& key, base::UniqueFd folder, dev_t device,
                                           const std::string& shown);

  // Folders walked since forget_folders(), by their path below the root.
  std::map<std::string, KnownFolder> known_;
  // Paths walked since forget_folders() whose last folders did not exist yet: the deepest one
  // that did, open, and the names below it still to be made, by the path below the root.
  struct PendingFolder {
    std::shared_ptr<base::UniqueFd> existing;
    dev_t device = 0;
    std::string existing_shown;
    std::vector<std::string> missing;
    std::string shown;
  };
  std::map<std::string, PendingFolder> pending_;
  // Folders (device, inode) already cleared of what a crash left behind in this process.
  std::set<std::pair<dev_t, ino_t>> cleared_folders_;
};

}  // namespace vandrel::local
