#include "local/patch_transaction.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "base/system_error.h"
#include "base/whole_file.h"
#include "local/file_io.h"
#include "local/folder_walk.h"
#include "local/replacement_file.h"
#include "local/settings_file.h"

namespace vandrel::local {
namespace {

// Errors after which a target will not take its file however often it is tried: it cannot be
// linked, replaced or removed (immutable, append-only, a mount point, on another file system),
// or it is not a file, or a folder on its way is not a folder.
bool refuses_for_good(int error) {
  return error == EPERM || error == EBUSY || error == EXDEV || error == EMLINK || error == EISDIR ||
         error == ENOTDIR || error == ENOTEMPTY || error == ETXTBSY;
}

[[noreturn]] void fail(std::string_view what, const std::string& shown, int error = errno) {
  const std::string text = base::errno_text(what, shown, error);
  if (refuses_for_good(error)) throw TargetRefused(text, shown);
  throw HostFault(text, error);
}

std::string joined(const std::string& folder, std::string_view name) {
  return folder == "/" ? "/" + std::string(name) : folder + "/" + std::string(name);
}

// The target's path: the staged file's folder, the folders the patch makes below it, its name.
std::string target_of(const PatchFile& file) {
  std::string path = file.folder;
  for (const std::string& part : file.missing) path = joined(path, part);
  return joined(path, file.leaf);
}

// What is at `name` in `folder`, not following a link; nullopt when nothing is.
std::optional<struct stat> examine(int folder, const std::string& name, const std::string& shown) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return st;
  if (errno == ENOENT) return std::nullopt;
  throw HostFault(base::errno_text("cannot examine", shown), errno);
}

// Whether `st`, found at a target's name, is the file that was staged for it: by the inode number
// alone, since the staged file and its target are always on the file system of the folder reached
// by the recorded path, while the device number recorded with it may change across a reboot (disks
// are numbered at boot), which is when a power cut is recovered from.
bool is_staged_file(const std::optional<struct stat>& st, const PatchFile& file) {
  return st && static_cast<std::uint64_t>(st->st_ino) == file.inode;
}

bool same_file(const std::optional<struct stat>& a, const std::optional<struct stat>& b) {
  return a && b && a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

mode_t current_umask() {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

void remove(int folder, const std::string& name, const std::string& shown) {
  if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) fail("cannot remove", shown);
}

// The folder a file is staged in and the folders below it that its target needs.
std::string folder_key(const PatchFile& file) {
  std::string key = file.folder;
  for (const std::string& part : file.missing) key.append(1, '\0').append(part);
  return key;
}

std::string key_of(const PatchFile& file) { return folder_key(file).append(1, '\0').append(1, '\0').append(file.leaf); }

bool is_settings(const PatchFile& file) {
  return file.role == FileRole::settings || file.role == FileRole::delivered_settings;
}

// Why a regular file at a target will not be replaced by a rename, when it will not: flags that
// keep it from being unlinked, or another file system mounted on it.
std::optional<std::string> why_not_replaceable(int folder, const std::string& leaf, const struct stat& target,
                                               const std::string& shown) {
  struct stat here {};
  if (::fstat(folder, &here) == 0 && here.st_dev != target.st_dev) return shown + " is on another file system";
  struct statx mounted {};
  if (::statx(folder, leaf.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &mounted) == 0 &&
      (mounted.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
      (mounted.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0) {
    return shown + " is a mount point";
  }
  const base::UniqueFd file(::openat(folder, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  int flags = 0;
  // File systems without such flags say so (ENOTTY): nothing keeps the file there.
  if (file && ::ioctl(file.get(), FS_IOC_GETFLAGS, &flags) == 0) {
    if ((static_cast<unsigned>(flags) & FS_IMMUTABLE_FL) != 0) return shown + " is immutable";
    if ((static_cast<unsigned>(flags) & FS_APPEND_FL) != 0) return shown + " may only be appended to";
  }
  return std::nullopt;
}

}  // namespace

PatchTransaction::PatchTransaction(std::filesystem::path server_dir, std::filesystem::path settings_file,
                                   PatchJournalFile& journal, PatchJournalFile& kept, Access access)
    : server_dir_(std::move(server_dir)),
      settings_file_(std::move(settings_file)),
      journal_file_(journal),
      journal_(journal.read()),
      kept_file_(kept),
      kept_(kept.read()),
      // What is staged is checked (a publisher's manifest) before it is swapped in: no other
      // account may change it meanwhile, so it gets its owner and mode only at its swap.
      placer_(server_dir_, FilePlacer::NewFiles::agents_own) {
  if (journal_.phase == PatchPhase::kept) {
    journal_ = PatchJournal{};
    journal_.problem = "it holds a kept patch, which only " + kept.path().string() + " may";
  }
  if (kept_.phase != PatchPhase::kept && kept_.phase != PatchPhase::idle) {
    const std::string problem = "it holds a patch under way (" + std::string(phase_name(kept_.phase)) + ")";
    kept_ = PatchJournal{};
    kept_.problem = problem;
  }
  // An undo that a kill cut short between its journal and the kept patch's going: the rollback
  // owns the kept files now.
  if (kept_.phase == PatchPhase::kept && journal_.rollback_kind == RollbackKind::by_operator &&
      kept_.files == journal_.files) {
    kept_ = PatchJournal{};
    try {
      if (access == Access::read_write) kept_file_.clear();
    } catch (const HostFault&) {
      // Read again by the next process, which finds it the same way.
    }
  }
  summarise_kept();
}

void PatchTransaction::summarise_kept() {
  // A kept patch may list every file of a large patch for as long as it stays, which may be
  // months: what it lists is read from its journal when it is needed, never held.
  kept_.files.clear();
  kept_.files.shrink_to_fit();
  kept_.stale.clear();
}

PatchJournal PatchTransaction::kept_whole() const {
  if (kept_.phase != PatchPhase::kept) return PatchJournal{};
  PatchJournal whole = kept_file_.read();
  if (whole.phase != PatchPhase::kept) return PatchJournal{};
  return whole;
}

void PatchTransaction::begin(std::string patch_time, std::string previous_patch_time) {
  // Folders are walked afresh for each attempt: one renamed since the last is not written into.
  placer_.forget_folders();
  PatchJournal journal;
  journal.phase = PatchPhase::staging;
  journal.patch_time = std::move(patch_time);
  journal.previous_patch_time = std::move(previous_patch_time);
  journal_file_.write(journal);
  journal_ = std::move(journal);
  listed_.clear();
  touched_.clear();
}

FilePlacer::NewFile PatchTransaction::file(const std::vector<std::string>& components, std::string_view file_name) {
  return placer_.begin(components, file_name);
}

const PatchFile& PatchTransaction::add(FilePlacer::NewFile& file) {
  PatchFile entry;
  // The staged file is on record before it has its name: a kill in between leaves a name that no
  // file has, which the next process passes over, never a file that nothing names.
  const FilePlacer::Staged staged = file.stage([&](const FilePlacer::Staged& to_be) {
    entry = PatchFile{to_be.folder, to_be.missing, to_be.leaf, to_be.staged, {},
                      static_cast<std::uint64_t>(to_be.device), static_cast<std::uint64_t>(to_be.inode),
                      FileRole::file, std::nullopt, to_be.target};
    journal_file_.append(entry);
  });
  remember_folder(staged.device, staged.folder_fd);
  const auto [listed, added] = listed_.try_emplace(key_of(entry), journal_.files.size());
  if (added) {
    journal_.files.push_back(std::move(entry));
    return journal_.files.back();
  }
  // A file the patch delivers again takes the place of the one staged before for that target; the
  // earlier one, should it not go now, goes with the rest at the patch's end.
  const PatchFile earlier = std::exchange(journal_.files[listed->second], std::move(entry));
  try {
    remove(staged.folder_fd->get(), earlier.staged, joined(earlier.folder, earlier.staged));
  } catch (const std::runtime_error&) {
    journal_.stale.emplace_back(earlier.folder, earlier.staged);
  }
  return journal_.files[listed->second];
}

bool PatchTransaction::delivers(const std::filesystem::path& target) const {
  const std::string folder = target.parent_path().string();
  const std::string leaf = target.filename().string();
  for (const PatchFile& file : journal_.files) {
    if (file.role == FileRole::file && file.missing.empty() && file.folder == folder && file.leaf == leaf) return true;
  }
  return false;
}

void PatchTransaction::stage_settings(const std::string& new_patch_time) {
  const std::filesystem::path target = settings_target(settings_file_);
  // Settings the patch delivered are the ones that get the new time; their staged copy goes.
  std::optional<std::string> delivered;
  for (auto it = journal_.files.begin(); it != journal_.files.end(); ++it) {
    if (it->role != FileRole::file || !it->missing.empty() || it->folder != target.parent_path().string() ||
        it->leaf != target.filename().string()) {
      continue;
    }
    const base::UniqueFd folder = open_resolved(it->folder);
    const std::string shown = joined(it->folder, it->staged);
    const base::UniqueFd in(::openat(folder.get(), it->staged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) throw HostFault(base::errno_text("cannot open", shown), errno);
    delivered = base::read_whole_file("/proc/self/fd/" + std::to_string(in.get()));
    remove(folder.get(), it->staged, shown);
    listed_.erase(key_of(*it));
    journal_.files.erase(it);
    break;
  }
  const StagedSettings settings = stage_patch_unixtime(
      settings_file_, new_patch_time,
      [&](const StagedSettings& to_be) {
        const PatchFile entry{to_be.folder.string(), {}, to_be.leaf, to_be.staged, {}, to_be.device,
                              to_be.inode, delivered ? FileRole::delivered_settings : FileRole::settings,
                              std::nullopt, {}};
        journal_file_.append(entry);
        journal_.files.push_back(entry);
      },
      delivered ? &*delivered : nullptr);
  remember_folder(static_cast<dev_t>(settings.device), settings.folder_fd);
}

void PatchTransaction::seal(const std::string& new_patch_time) {
  placer_.forget_folders();
  journal_.new_patch_time = new_patch_time;
  stage_settings(new_patch_time);
  // Every staged file reaches stable storage before the journal says they may be swapped in.
  make_durable();
  check_targets();
  PatchJournal sealed = journal_;
  for (PatchFile& entry : sealed.files) entry.kept = new_reserved_name(".kept");
  sealed.phase = PatchPhase::swapping;
  journal_file_.write(sealed);
  journal_ = std::move(sealed);
  // The files the targets hold are kept now, while the server runs: a target that refuses a second
  // name (an immutable file) fails the patch before the server is stopped for it.
  LastFolders last;
  for (const std::size_t index : in_folder_order()) {
    const PatchFile& file = journal_.files[index];
    const Folders& folders = folders_of(file, false, last);
    if (folders.target) keep_target(file, folders.target.get(), examine(folders.target.get(), file.leaf, target_of(file)));
  }
}

void PatchTransaction::check_targets() {
  LastFolders last;
  unsigned checked_opened = 0;
  std::string checked_path;
  for (const std::size_t index : in_folder_order()) {
    PatchFile& file = journal_.files[index];
    file.replaces = false;
    const Folders& folders = folders_of(file, false, last);
    const std::string staged_shown = joined(file.folder, file.staged);
    if (!is_staged_file(examine(folders.staged_in.get(), file.staged, staged_shown), file)) {
      throw HostFault(base::errno_text("cannot swap in", staged_shown, ENOENT), ENOENT);
    }
    // Once for the files of a folder reached by one path.
    const std::string named_path = file.target.substr(0, file.target.rfind('/'));
    if (checked_opened != last.opened || checked_path != named_path) {
      check_still_named(file, folders.staged_in.get());
      checked_opened = last.opened;
      checked_path = named_path;
    }
    if (!folders.target) continue;
    const std::string shown = target_of(file);
    const std::optional<struct stat> target = examine(folders.target.get(), file.leaf, shown);
    if (!target) continue;
    if (!S_ISREG(target->st_mode)) {
      throw TargetRefused(shown + " is " + kind_of(target->st_mode) + ", not a file", shown);
    }
    file.replaces = true;
    if (const std::optional<std::string> why = why_not_replaceable(folders.target.get(), file.leaf, *target, shown)) {
      throw TargetRefused(*why, shown);
    }
  }
}

void PatchTransaction::check_still_named(const PatchFile& file, int staged_in) const {
  if (file.target.empty()) return;
  // The folder the file was staged in, reached again as the patch named it: an operator who moved
  // a folder while the patch was fetched took the staged file along, and its target with it.
  const std::vector<std::string> parts = FolderWalk::parts_of(file.target.substr(0, file.target.rfind('/')));
  if (parts.size() < file.missing.size()) throw HostFault("the journal's path of " + target_of(file) + " is broken");
  base::UniqueFd folder(::open(server_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) fail("cannot open", server_dir_.string());
  std::string shown = server_dir_.string();
  std::string path;
  for (std::size_t i = 0; i < parts.size() - file.missing.size(); ++i) path += "/" + parts[i];
  try {
    FolderWalk walk;
    folder = walk.descend(std::move(folder), path, shown);
  } catch (const std::runtime_error& failure) {
    throw HostFault(std::string("the folder of ") + target_of(file) + " was moved since its file was staged (" +
                        failure.what() + ")",
                    ENOENT);
  }
  struct stat named {};
  struct stat staged {};
  if (::fstat(folder.get(), &named) != 0 || ::fstat(staged_in, &staged) != 0) {
    fail("cannot examine the folder of", target_of(file));
  }
  if (named.st_dev != staged.st_dev || named.st_ino != staged.st_ino) {
    throw HostFault("the folder of " + server_dir_.string() + file.target + " was moved since its file was staged",
                    ENOENT);
  }
}

PatchTransaction::Folders PatchTransaction::open_folders(const PatchFile& file, bool make_missing) const {
  Folders folders;
  folders.staged_in = open_resolved(file.folder);
  std::string shown = file.folder;
  int current = folders.staged_in.get();
  base::UniqueFd below;
  for (const std::string& part : file.missing) {
    shown = joined(shown, part);
    if (make_missing && ::mkdirat(current, part.c_str(), 0777) != 0 && errno != EEXIST) {
      fail("cannot create the folder", shown);
    }
    below.reset(::openat(current, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!below) {
      if (!make_missing && errno == ENOENT) return folders;  // the target's folder was never made
      fail("cannot open the folder", shown);
    }
    current = below.get();
  }
  folders.target.reset(::fcntl(current, F_DUPFD_CLOEXEC, 0));
  if (!folders.target) fail("cannot open the folder", shown);
  return folders;
}

const PatchTransaction::Folders& PatchTransaction::folders_of(const PatchFile& file, bool make_missing,
                                                              LastFolders& last) const {
  std::string key = folder_key(file);
  if (!last.folders || last.key != key || (make_missing && !last.made)) {
    last.folders.reset();
    ++last.opened;
    last.folders = open_folders(file, make_missing);
    last.key = std::move(key);
    last.made = make_missing;
  }
  return *last.folders;
}

std::vector<std::size_t> PatchTransaction::in_folder_order(const PatchJournal& journal) {
  std::vector<std::string> keys;
  keys.reserve(journal.files.size());
  for (const PatchFile& file : journal.files) keys.push_back(folder_key(file));
  std::vector<std::size_t> order(journal.files.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const bool a_settings = is_settings(journal.files[a]);
    const bool b_settings = is_settings(journal.files[b]);
    if (a_settings != b_settings) return b_settings;
    return keys[a] < keys[b];
  });
  return order;
}

const PatchTransaction::Folders* PatchTransaction::reach(const PatchFile& file, LastFolders& last,
                                                         std::vector<std::string>* problems) const {
  try {
    return &folders_of(file, false, last);
  } catch (const TargetRefused& failure) {
    if (problems != nullptr) problems->push_back(target_of(file) + ": " + failure.what());
  } catch (const HostFault& failure) {
    if (failure.error() != ENOENT && failure.error() != ENOTDIR && failure.error() != ELOOP) throw;
    if (problems != nullptr) {
      problems->push_back(target_of(file) + ": its folder is gone (" + failure.what() + ")");
    }
  }
  return nullptr;
}

void PatchTransaction::keep_target(const PatchFile& file, int target_folder,
                                   const std::optional<struct stat>& target) const {
  const std::string shown = target_of(file);
  const std::optional<struct stat> kept = examine(target_folder, file.kept, shown);
  if (same_file(target, kept)) return;
  // A kept file that is not the target's any more (replaced since it was kept, or removed) is not
  // the one to put back.
  if (kept) remove(target_folder, file.kept, joined(file.folder, file.kept));
  if (target && ::linkat(target_folder, file.leaf.c_str(), target_folder, file.kept.c_str(), 0) != 0) {
    fail("cannot keep the file it replaces:", shown);
  }
}

void PatchTransaction::refresh_settings(std::size_t index) {
  const PatchFile staged = journal_.files[index];
  const std::filesystem::path target = settings_target(settings_file_);
  const base::UniqueFd folder = open_resolved(staged.folder);
  const base::UniqueFd in(::openat(folder.get(), staged.staged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) throw HostFault(base::errno_text("cannot open", joined(staged.folder, staged.staged)), errno);
  const std::string staged_content = base::read_whole_file("/proc/self/fd/" + std::to_string(in.get()));
  const std::string now = with_patch_unixtime(base::read_whole_file(settings_file_), journal_.new_patch_time,
                                              settings_file_.string());
  if (target.parent_path().string() == staged.folder && target.filename().string() == staged.leaf &&
      now == staged_content) {
    return;
  }
  // Edited since the seal, or made a link to another file: what the server is to get is made from
  // the settings as they are now, so that the edit is not lost and the link stays a link. The new
  // staged file's name is listed as one to remove before the file takes it, and it becomes the
  // entry's only once the file is there, the old names listed to remove in turn: a kill at any
  // point leaves every staged file listed, and never an entry whose staged file is gone, which
  // would read as swapped in.
  PatchFile fresh;
  const StagedSettings settings = stage_patch_unixtime(settings_file_, journal_.new_patch_time, [&](const StagedSettings& to_be) {
    fresh = PatchFile{to_be.folder.string(), {}, to_be.leaf, to_be.staged, new_reserved_name(".kept"), to_be.device,
                      to_be.inode, FileRole::settings, true, {}};
    PatchJournal listed = journal_;
    listed.stale.emplace_back(fresh.folder, fresh.staged);
    journal_file_.write(listed);
    journal_ = std::move(listed);
  });
  remember_folder(static_cast<dev_t>(settings.device), settings.folder_fd);
  const PatchFile& old = staged;
  PatchJournal next = journal_;
  next.files[index] = fresh;
  std::erase(next.stale, std::pair<std::string, std::string>(fresh.folder, fresh.staged));
  next.stale.emplace_back(old.folder, old.staged);
  if (!old.kept.empty()) next.stale.emplace_back(old.folder, old.kept);
  try {
    journal_file_.write(next);
  } catch (const HostFault&) {
    // Not the entry's: the new staged file goes again (listed to remove, should this fail too),
    // and the old one stays the patch's.
    ::unlinkat(settings.folder_fd->get(), fresh.staged.c_str(), 0);
    throw;
  }
  journal_ = std::move(next);
  remove_stale();
}

void PatchTransaction::remove_stale() {
  for (const auto& [where, name] : journal_.stale) {
    try {
      const base::UniqueFd folder = open_resolved(where);
      remove(folder.get(), name, joined(where, name));
      hold_folder_of(folder.get());
    } catch (const HostFault& failure) {
      // Gone with its folder, or tried again when the patch ends.
      if (failure.error() != ENOENT && failure.error() != ENOTDIR) throw;
    }
  }
}

void PatchTransaction::swap_in() {
  const mode_t mask = current_umask();
  const NewFileOwner fresh{::geteuid(), ::getegid(), static_cast<mode_t>(0666 & ~mask)};
  LastFolders last;
  unsigned held = 0;
  for (const std::size_t index : in_folder_order()) {
    // Settings made from the file as it was at the seal are made again should it have changed
    // since; settings the patch delivered are the patch's.
    if (journal_.files[index].role == FileRole::settings) {
      LastFolders own;
      const Folders& settings_folders = folders_of(journal_.files[index], false, own);
      if (examine(settings_folders.staged_in.get(), journal_.files[index].staged, journal_.files[index].folder)) {
        refresh_settings(index);
      }
    }
    const PatchFile& file = journal_.files[index];
    const Folders& folders = folders_of(file, true, last);
    const std::string target_shown = target_of(file);
    const std::string staged_shown = joined(file.folder, file.staged);
    const std::optional<struct stat> staged = examine(folders.staged_in.get(), file.staged, staged_shown);
    const std::optional<struct stat> target = examine(folders.target.get(), file.leaf, target_shown);
    if (!staged) {
      // Swapped in before a kill, or gone: only the first leaves the staged file at the target.
      if (is_staged_file(target, file)) continue;
      throw HostFault(base::errno_text("cannot swap in", staged_shown, ENOENT), ENOENT);
    }
    // A file put at the target or taken from it since the seal: what a rollback is to do changes
    // with it, and is recorded before the target is touched.
    check_unchanged(file, *staged, target, fresh);
    if (file.replaces != target.has_value()) note_replaces(index, target.has_value());
    keep_target(file, folders.target.get(), target);
    give_owner_and_mode(folders.staged_in.get(), file, *staged, target, fresh);
    if (::renameat(folders.staged_in.get(), file.staged.c_str(), folders.target.get(), file.leaf.c_str()) != 0) {
      fail("cannot replace", target_shown);
    }
    if (held != last.opened) {
      hold_folder_of(folders.target.get());
      held = last.opened;
    }
  }
  make_durable();
}

void PatchTransaction::note_replaces(std::size_t index, bool replaces) {
  // In place: the caller holds the entry, which a new journal held in its stead would take away.
  PatchJournal next = journal_;
  next.files[index].replaces = replaces;
  journal_file_.write(next);
  journal_.files[index].replaces = replaces;
}

PatchTransaction::NewFileOwner PatchTransaction::owner_for(const std::optional<struct stat>& target,
                                                           const NewFileOwner& fresh) {
  // A file stands at the target, or none does, since the file was staged (an operator's hand):
  // the staged file takes that file's owner and mode, or a new file's.
  if (target && S_ISREG(target->st_mode)) return NewFileOwner{target->st_uid, target->st_gid, target->st_mode & 07777};
  return fresh;
}

void PatchTransaction::check_unchanged(const PatchFile& file, const struct stat& staged,
                                       const std::optional<struct stat>& target, const NewFileOwner& fresh) const {
  if (file.role != FileRole::file) return;
  // The file staged is the agent's alone (mode 0600) until the instant before its rename, so that
  // what was checked against the publisher's manifest is what is swapped in: another file under
  // its name, or one that another account may have changed, is not. A kill between the owner
  // change and the rename leaves it with the owner and mode it was being given.
  const bool same_file = file.inode == 0 || staged.st_ino == file.inode;
  const bool agents_own = staged.st_uid == ::geteuid() && (staged.st_mode & 077) == 0;
  const NewFileOwner owner = owner_for(target, fresh);
  const bool given = staged.st_uid == owner.uid && staged.st_gid == owner.gid && (staged.st_mode & 07777) == owner.mode;
  if (!same_file || !(agents_own || given)) {
    throw HostFault(joined(file.folder, file.staged) + ", the staged file for " + target_of(file) +
                        ", was replaced or opened to other accounts since it was staged",
                    EPERM);
  }
}

void PatchTransaction::give_owner_and_mode(int staged_in, const PatchFile& file, const struct stat& staged,
                                           const std::optional<struct stat>& target,
                                           const NewFileOwner& fresh) const {
  const auto [uid, gid, mode] = owner_for(target, fresh);
  const bool owner_differs = staged.st_uid != uid || staged.st_gid != gid;
  // Owner first: changing the owner clears set-id bits that the mode then brings back.
  if (owner_differs && ::fchownat(staged_in, file.staged.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
    fail("cannot give the new file the owner of", target_of(file));
  }
  if ((owner_differs || (staged.st_mode & 07777) != mode) && ::fchmodat(staged_in, file.staged.c_str(), mode, 0) != 0) {
    fail("cannot give the new file the mode of", target_of(file));
  }
}

bool PatchTransaction::nothing_swapped() const {
  for (const PatchFile& file : journal_.files) {
    try {
      const base::UniqueFd folder = open_resolved(file.folder);
      if (!examine(folder.get(), file.staged, joined(file.folder, file.staged))) return false;
    } catch (const HostFault&) {
      // A folder that cannot be reached any more: whether its file was swapped is not known.
      return false;
    }
  }
  return true;
}

bool PatchTransaction::swapped_whole() const {
  for (const PatchFile& file : journal_.files) {
    try {
      const base::UniqueFd folder = open_resolved(file.folder);
      if (examine(folder.get(), file.staged, joined(file.folder, file.staged))) return false;
    } catch (const HostFault&) {
      return false;
    }
  }
  return true;
}

void PatchTransaction::record(PatchJournal next) {
  // What is held is what is on disk: a record that could not be written changes nothing.
  journal_file_.mark(next);
  journal_ = std::move(next);
}

void PatchTransaction::mark(PatchPhase phase) {
  PatchJournal next = journal_;
  next.phase = phase;
  record(std::move(next));
}

void PatchTransaction::mark_script_started() {
  PatchJournal next = journal_;
  ++next.script_runs;
  record(std::move(next));
}

void PatchTransaction::mark_script_ran() {
  PatchJournal next = journal_;
  next.script_ran = true;
  record(std::move(next));
}

void PatchTransaction::keep() {
  // Recorded first: a kill from here on keeps the patch too, and never puts the old files back
  // by itself.
  mark(PatchPhase::keeping);
  remove_stale();
  make_durable();
  // Written already when a kill came after it.
  if (kept_.phase == PatchPhase::kept && kept_.patch_time == journal_.patch_time &&
      kept_whole().files == journal_.files) {
    clear_journal();
    return;
  }
  // The kept patch before this one went before this one's stop; should a kill have cut that
  // short, its files go now, before its journal is written over.
  let_kept_go();
  PatchJournal kept = journal_;
  kept.phase = PatchPhase::kept;
  kept.stale.clear();
  kept.script_runs = 0;
  kept.script_ran = false;
  kept.rollback_kind = RollbackKind::none;
  kept.rollback_reason.clear();
  kept.problem.clear();
  kept_file_.write(kept);
  kept_ = std::move(kept);
  summarise_kept();
  clear_journal();
}

PatchTransaction::KeptFiles PatchTransaction::examine_kept() const {
  KeptFiles found;
  LastFolders last;
  const PatchJournal whole = kept_whole();
  for (const std::size_t index : in_folder_order(whole)) {
    const PatchFile& file = whole.files[index];
    if (file.kept.empty() || !file.replaces.value_or(true)) continue;
    const std::string shown = joined(file.folder, file.kept);
    std::vector<std::string> problems;
    const Folders* folders = reach(file, last, &problems);
    std::optional<struct stat> kept;
    if (folders != nullptr && folders->target) kept = examine(folders->target.get(), file.kept, shown);
    if (kept && S_ISREG(kept->st_mode)) {
      found.bytes += static_cast<std::uint64_t>(kept->st_size);
      continue;
    }
    if (++found.missing_count > kMostShown) continue;
    found.missing.push_back(target_of(file) + " (kept as " + shown + (problems.empty() ? ")" : "): " + problems.front()));
  }
  return found;
}

void PatchTransaction::let_kept_go() {
  if (kept_.phase == PatchPhase::idle && kept_.problem.empty()) return;
  LastFolders last;
  unsigned held = 0;
  const PatchJournal whole = kept_whole();
  if (whole.phase != PatchPhase::kept) {
    // A kept patch's journal that cannot be read names no file to let go: every kept file but
    // this patch's own is swept from the tree instead, or it would hold its old inode for ever.
    sweep_kept_leftovers();
  }
  for (const std::size_t index : in_folder_order(whole)) {
    const PatchFile& file = whole.files[index];
    // A folder moved away since took its kept name with it.
    const Folders* folders = reach(file, last);
    if (folders == nullptr || !folders->target || file.kept.empty()) continue;
    remove(folders->target.get(), file.kept, joined(file.folder, file.kept));
    if (held != last.opened) {
      hold_folder_of(folders->target.get());
      held = last.opened;
    }
  }
  // The removals reach the disk before the journal that lists them goes: a power cut never leaves
  // a kept file that nothing names.
  make_durable();
  kept_file_.clear();
  kept_ = PatchJournal{};
}

void PatchTransaction::begin_undo(const std::string& reason) {
  if (kept_.phase != PatchPhase::kept) throw std::logic_error("no kept patch to undo");
  PatchJournal next = kept_whole();
  if (next.phase != PatchPhase::kept) throw HostFault(kept_file_.path().string() + " cannot be read: " + next.problem, EIO);
  next.phase = PatchPhase::rolling_back;
  next.rollback_kind = RollbackKind::by_operator;
  next.rollback_reason = reason;
  // The one-shot script's run is not undone: nothing of it is run or removed again.
  next.script_ran = false;
  next.script_runs = 0;
  journal_file_.write(next);
  journal_ = std::move(next);
  listed_.clear();
  touched_.clear();
  kept_ = PatchJournal{};
  try {
    kept_file_.clear();
  } catch (const HostFault&) {
    // The rollback owns the kept files now; their journal goes when it ends (or at the next start).
    kept_stale_ = true;
  }
}

void PatchTransaction::begin_rollback(RollbackKind kind, const std::string& reason) {
  PatchJournal next = journal_;
  next.phase = PatchPhase::rolling_back;
  next.rollback_kind = kind;
  next.rollback_reason = reason;
  record(std::move(next));
}

std::vector<std::string> PatchTransaction::put_back() {
  std::vector<std::string> problems;
  // The settings file first, before any of the files it names the patch of.
  std::vector<std::size_t> order = in_folder_order();
  std::reverse(order.begin(), order.end());
  LastFolders last;
  for (const std::size_t index : order) put_back(journal_.files[index], last, problems);
  remove_stale();
  // A folder moved away took staged and kept files with it, perhaps to a name the tree still has:
  // they go too.
  if (!problems.empty()) sweep();
  make_durable();
  mark(PatchPhase::rolled_back);
  return problems;
}

void PatchTransaction::put_back(const PatchFile& file, LastFolders& last, std::vector<std::string>& problems) {
  const std::string target_shown = target_of(file);
  const Folders* reached = reach(file, last, &problems);
  if (reached == nullptr) return;
  const Folders& folders = *reached;
  const std::string staged_shown = joined(file.folder, file.staged);
  const bool swapped = !examine(folders.staged_in.get(), file.staged, staged_shown);
  if (!swapped) remove(folders.staged_in.get(), file.staged, staged_shown);
  if (folders.target) {
    const int target_folder = folders.target.get();
    const std::optional<struct stat> target = examine(target_folder, file.leaf, target_shown);
    const std::optional<struct stat> kept =
        file.kept.empty() ? std::nullopt : examine(target_folder, file.kept, target_shown);
    if (!swapped || same_file(kept, target)) {
      // The target is the file it was: its second name goes.
      if (kept) remove(target_folder, file.kept, joined(file.folder, file.kept));
    } else if (kept && file.replaces.value_or(true)) {
      // The file it replaced goes back, whatever stands at the target now (the patch's file, one
      // that replaced it since, or nothing).
      // A rename that fails is tried again (a later try of the rollback): the tree is never left
      // half old and half patched while a way back is there.
      if (::renameat(target_folder, file.kept.c_str(), target_folder, file.leaf.c_str()) != 0) {
        fail("cannot put back", target_shown);
      }
    } else if (file.replaces ? !*file.replaces : !kept && is_staged_file(target, file)) {
      // The target had no file before the patch: whatever file stands there now goes.
      if (target && S_ISREG(target->st_mode)) {
        remove(target_folder, file.leaf, target_shown);
      } else if (target) {
        problems.push_back(target_shown + " is " + kind_of(target->st_mode) + " now and was not there before the patch");
      }
    }
    // Else the file it replaced is back already (a rollback done again after a kill).
    hold_folder_of(target_folder);
  }
  // The folders the patch made go when nothing else is in them, deepest first.
  for (std::size_t depth = file.missing.size(); depth > 0; --depth) {
    std::string path;
    for (std::size_t i = 0; i + 1 < depth; ++i) path += (i == 0 ? "" : "/") + file.missing[i];
    const base::UniqueFd parent(path.empty() ? ::fcntl(folders.staged_in.get(), F_DUPFD_CLOEXEC, 0)
                                             : ::openat(folders.staged_in.get(), path.c_str(),
                                                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!parent) continue;
    if (::unlinkat(parent.get(), file.missing[depth - 1].c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT &&
        errno != ENOTEMPTY && errno != EEXIST && errno != ENOTDIR) {
      fail("cannot remove the folder",
           joined(file.folder, path.empty() ? file.missing[depth - 1] : path + "/" + file.missing[depth - 1]));
    }
  }
  hold_folder_of(folders.staged_in.get());
}

void PatchTransaction::discard(bool sweep_tree) {
  // Given up before its swap: should the removals fail part way, a process taken up after this one
  // removes the rest, and never swaps in what is left.
  if (journal_.phase == PatchPhase::swapping) mark(PatchPhase::staging);
  LastFolders last;
  for (const std::size_t index : in_folder_order()) {
    const PatchFile& file = journal_.files[index];
    // A folder that is gone took the staged file with it, perhaps to a name the tree still has
    // (an operator moved it): the tree is swept for it.
    const Folders* folders = reach(file, last);
    if (folders == nullptr) {
      sweep_tree = true;
      continue;
    }
    remove(folders->staged_in.get(), file.staged, joined(file.folder, file.staged));
    hold_folder_of(folders->staged_in.get());
    if (folders->target && !file.kept.empty()) {
      remove(folders->target.get(), file.kept, joined(file.folder, file.kept));
      hold_folder_of(folders->target.get());
    }
  }
  remove_stale();
  if (sweep_tree) sweep();
  // The removals reach the disk before the journal that lists them goes.
  make_durable();
  clear_journal();
}

void PatchTransaction::sweep_kept_leftovers() {
  std::unordered_set<std::string> own;
  for (const PatchFile& file : journal_.files) {
    if (!file.kept.empty()) own.insert(file.kept);
  }
  const base::UniqueFd root(::open(server_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) throw HostFault(base::errno_text("cannot open", server_dir_), errno);
  visit_folders(root.get(), server_dir_.string(), [this, &own](int folder, const std::string& shown) {
    const std::vector<std::string> leftovers = names_in(folder, [&own](std::string_view name, unsigned char) {
      return is_reserved_name(name) && name.ends_with(".kept") && !own.contains(std::string(name));
    });
    for (const std::string& name : leftovers) remove(folder, name, joined(shown, name));
    if (!leftovers.empty()) hold_folder_of(folder);
  });
}

void PatchTransaction::sweep() {
  // The agent's own names, anywhere in the tree: what a power cut took from the journal's list, or
  // an operator's move took out of reach.
  const base::UniqueFd root(::open(server_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) throw HostFault(base::errno_text("cannot open", server_dir_), errno);
  // The kept patch's files are not leftovers: they stay for an undo.
  std::unordered_set<std::string> held_on;
  for (const PatchFile& file : kept_whole().files) {
    if (!file.kept.empty()) held_on.insert(file.kept);
  }
  visit_folders(root.get(), server_dir_.string(), [this, &held_on](int folder, const std::string& shown) {
    const std::vector<std::string> leftovers = names_in(folder, [&held_on](std::string_view name, unsigned char) {
      return is_reserved_name(name) && !held_on.contains(std::string(name));
    });
    for (const std::string& name : leftovers) remove(folder, name, joined(shown, name));
    if (!leftovers.empty()) hold_folder_of(folder);
  });
}

void PatchTransaction::clear_journal() {
  journal_file_.clear();
  journal_ = PatchJournal{};
  if (kept_stale_ && kept_.phase == PatchPhase::idle) {
    try {
      kept_file_.clear();
      kept_stale_ = false;
    } catch (const HostFault&) {
      // Tried again at the next patch's end; a process after this one clears it at its start.
    }
  }
  // Its buckets too: a patch of many files would keep them for as long as the process lives.
  std::unordered_map<std::string, std::size_t>().swap(listed_);
  touched_.clear();
  placer_.forget_folders();
}

void PatchTransaction::hold_folder_of(int folder) {
  struct stat here {};
  if (::fstat(folder, &here) != 0) fail("cannot examine a folder of", server_dir_.string());
  if (touched_.contains(here.st_dev)) return;
  auto held = std::make_shared<base::UniqueFd>(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (!*held) fail("cannot hold a folder of", server_dir_.string());
  touched_.emplace(here.st_dev, std::move(held));
}

void PatchTransaction::remember_folder(dev_t device, std::shared_ptr<base::UniqueFd> folder) {
  touched_.emplace(device, std::move(folder));
}

void PatchTransaction::make_durable() {
  for (auto it = touched_.begin(); it != touched_.end(); it = touched_.erase(it)) {
    if (::syncfs(it->second->get()) != 0) fail("cannot flush the file system of", server_dir_.string());
  }
}

}  // namespace vandrel::local
