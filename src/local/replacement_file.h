// A new version of one file, written beside it and put in its place by one rename, so that a
// reader, a kill or a power cut finds either the old file whole or the new one whole.
//
// The content first goes into an anonymous file in the target's folder (O_TMPFILE), which
// vanishes by itself if the agent dies while writing it. Where the file system has no anonymous
// files it goes into a file named ".vandrel-agent-<16 hex digits>.tmp" instead; commit() gives an
// anonymous file such a name for the instant before its rename too. A crash can therefore leave
// one of these names behind, and remove_leftovers() clears them. commit() syncs the content before
// the rename; the rename itself is durable once the folder is synced (sync_folder, or a syncfs).
// Every failure throws HostFault. A file not committed is gone when the object goes. The folder
// descriptors must stay open while the object lives.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace vandrel::local {

class ReplacementFile {
 public:
  enum class Kind {
    anonymous_where_possible,  // O_TMPFILE, or a named file where the file system has none
    named,                     // always a named file (file systems without O_TMPFILE)
  };

  // Starts the new file in `folder`, with `mode` (less the umask); `shown_target` names the target
  // in failure texts.
  ReplacementFile(int folder, std::string shown_target, Kind kind = Kind::anonymous_where_possible,
                  mode_t mode = 0666);
  ~ReplacementFile();
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  int fd() const { return fd_.get(); }
  // Gives the new file the owner, group and permission bits of `old`. Call before write(), so
  // that the content is never readable under looser bits than the old file had.
  void copy_owner_and_mode(const struct stat& old);
  void write(std::string_view data);
  // Syncs the content and renames the new file over `name` in the folder.
  void commit(std::string_view name);
  // Renames the new file over `name` without syncing it first: a reader sees the old file or the
  // new one whole, but a power cut may find the new one empty. For files that are written anew
  // often and lose nothing by it (reports of the agent's state).
  void commit_unsynced(std::string_view name);
  // The same, into another folder of the same file system (one made since the new file was).
  void commit(int folder, std::string_view name);
  // The same without a sync: for content the caller has made durable already (a syncfs of its
  // file system since the last write). With `target_absent` (nothing had the name when the
  // caller looked), an anonymous file takes the name in one link, which is as atomic as a rename;
  // should something have taken the name since, it is replaced by a rename as usual.
  void commit_synced_by_caller(int folder, std::string_view name, bool target_absent = false);
  // Keeps the new file, unsynced, in its folder under `name`, a name from
  // new_reserved_name(".staged") that the caller has already recorded, so that a kill leaves no
  // staged file that no record names: a staged file, which the caller puts in place (or removes)
  // later. Throws HostFault, also when something has that name already.
  void keep_staged(const std::string& name);

 private:
  // Gives the anonymous file `name` in `folder`; false with errno set when it cannot.
  bool link_as(int folder, const std::string& name);
  void link_anonymous_file(int folder, std::string_view suffix);
  void put_in_place(int folder, std::string_view name, bool target_absent = false);

  int folder_;  // where the new file's name is, or is to be
  std::string shown_;
  base::UniqueFd fd_;
  std::string temp_name_;  // the new file's name in the folder; empty while it has none
  bool committed_ = false;
};

// Whether `name` is one that a ReplacementFile gives its new file.
bool is_replacement_name(std::string_view name);

// A new name that the agent reserves for its own files: ".vandrel-agent-" and 16 hex digits, then
// `suffix`: ".tmp" (a new file on its way), ".staged" (a staged file of a patch), ".kept" (a file a
// patch replaced, kept until the patch is kept or rolled back).
std::string new_reserved_name(std::string_view suffix);
// Whether `name` is one of those, of any of the three kinds. No delivered file may take one.
bool is_reserved_name(std::string_view name);

// Removes every file in `folder` whose name is_replacement_name(): what a crash left behind.
// Returns whether none is left (a leftover that cannot be removed costs only its space, and the
// caller that cares tries again later).
bool remove_leftovers(int folder);
// The same for the folder at `folder`; a folder that does not exist has none to remove.
bool remove_leftovers(const std::filesystem::path& folder);

// Makes the renames and new entries of `folder` durable. Throws HostFault naming `shown`.
void sync_folder(int folder, std::string_view shown);

}  // namespace vandrel::local
