#include "local/patch_transaction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/system_error.h"
#include "local/file_io.h"
#include "local/replacement_file.h"
#include "local/settings_file.h"

namespace vandrel::local {
namespace {

[[noreturn]] void fail(std::string_view what, const std::string& shown, int error = errno) {
  throw HostFault(base::errno_text(what, shown, error));
}

std::string joined(const std::string& folder, std::string_view name) {
  return folder == "/" ? "/" + std::string(name) : folder + "/" + std::string(name);
}

// What is at `name` in `folder`, not following a link; nullopt when nothing is.
std::optional<struct stat> examine(int folder, const std::string& name, const std::string& shown) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return st;
  if (errno == ENOENT) return std::nullopt;
  fail("cannot examine", shown);
}

// Whether `st`, found at a target's name, is the file that was staged for it. By the inode number
// alone: the staged file and its target are always on the file system of the folder reached by
// the recorded path, where that number names one file, while the device number recorded with it
// may change across a reboot (disks are numbered at boot), which is when a power cut is
// recovered from.
bool is_file(const std::optional<struct stat>& st, const PatchFile& file) {
  return st && static_cast<std::uint64_t>(st->st_ino) == file.inode;
}

bool same_file(const std::optional<struct stat>& a, const std::optional<struct stat>& b) {
  return a && b && a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

void remove(int folder, const std::string& name, const std::string& shown) {
  if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) fail("cannot remove", shown);
}

// The folder at an absolute path that holds no link (a path the kernel resolved), opened one part
// at a time without following any: a link put there since is a changed path, not a way.
base::UniqueFd open_resolved(const std::string& path) {
  base::UniqueFd folder(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) fail("cannot open", "/");
  std::string shown;
  for (std::size_t begin = 1; begin < path.size();) {
    const std::size_t end = std::min(path.find('/', begin), path.size());
    const std::string part = path.substr(begin, end - begin);
    shown.append("/").append(part);
    if (!part.empty()) {
      folder.reset(::openat(folder.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!folder) fail("cannot open the folder", shown);
    }
    begin = end + 1;
  }
  return folder;
}

}  // namespace

PatchTransaction::PatchTransaction(std::filesystem::path server_dir, std::filesystem::path settings_file,
                                   PatchJournalFile& journal)
    : server_dir_(std::move(server_dir)),
      settings_file_(std::move(settings_file)),
      journal_file_(journal),
      journal_(journal.read()),
      placer_(server_dir_) {}

void PatchTransaction::begin(std::string patch_time, std::string previous_patch_time) {
  PatchJournal journal;
  journal.phase = PatchPhase::staging;
  journal.patch_time = std::move(patch_time);
  journal.previous_patch_time = std::move(previous_patch_time);
  journal_file_.write(journal);
  journal_ = std::move(journal);
  touched_.clear();
}

FilePlacer::NewFile PatchTransaction::file(const std::vector<std::string>& components, std::string_view file_name) {
  return placer_.begin(components, file_name);
}

void PatchTransaction::add(FilePlacer::NewFile& file) {
  PatchFile entry;
  // The staged file is on record before it has its name: a kill in between leaves a name that no
  // file has, which the next process passes over, never a file that nothing names.
  const FilePlacer::Staged staged = file.stage([&](const FilePlacer::Staged& to_be) {
    entry = PatchFile{to_be.folder, to_be.missing, to_be.leaf, to_be.staged, {},
                      static_cast<std::uint64_t>(to_be.device), static_cast<std::uint64_t>(to_be.inode)};
    journal_file_.append(entry);
  });
  touched_.emplace(staged.device, staged.folder_fd);
  // A file the patch delivers again takes the place of the one staged before for that target.
  for (auto it = journal_.files.begin(); it != journal_.files.end(); ++it) {
    if (it->folder == entry.folder && it->missing == entry.missing && it->leaf == entry.leaf) {
      remove(staged.folder_fd->get(), it->staged, joined(it->folder, it->staged));
      journal_.files.erase(it);
      break;
    }
  }
  journal_.files.push_back(std::move(entry));
}

void PatchTransaction::seal(const std::string& new_patch_time) {
  placer_.forget_folders();
  const StagedSettings settings =
      stage_patch_unixtime(settings_file_, new_patch_time, [&](const StagedSettings& to_be) {
        journal_.files.push_back(
            PatchFile{to_be.folder.string(), {}, to_be.leaf, to_be.staged, {}, to_be.device, to_be.inode});
        journal_file_.append(journal_.files.back());
      });
  touched_.emplace(static_cast<dev_t>(settings.device), settings.folder_fd);
  // Every staged file reaches stable storage before the journal says they may be swapped in.
  make_durable();
  for (PatchFile& entry : journal_.files) entry.kept = new_reserved_name(".kept");
  journal_.phase = PatchPhase::swapping;
  journal_file_.write(journal_);
}

PatchTransaction::Folders PatchTransaction::open_folders(const PatchFile& file, bool make_missing) {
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

void PatchTransaction::swap_in() {
  for (const PatchFile& file : journal_.files) {
    const Folders folders = open_folders(file, true);
    const std::string target_shown = joined(file.folder, file.leaf);
    const std::optional<struct stat> target = examine(folders.target.get(), file.leaf, target_shown);
    if (!is_file(target, file)) {
      // Not swapped yet: the staged file must still be there.
      if (!examine(folders.staged_in.get(), file.staged, joined(file.folder, file.staged))) {
        fail("cannot swap in", joined(file.folder, file.staged), ENOENT);
      }
      if (target && !examine(folders.target.get(), file.kept, target_shown) &&
          ::linkat(folders.target.get(), file.leaf.c_str(), folders.target.get(), file.kept.c_str(), 0) != 0) {
        fail("cannot keep the file it replaces:", target_shown);
      }
      if (::renameat(folders.staged_in.get(), file.staged.c_str(), folders.target.get(), file.leaf.c_str()) != 0) {
        fail("cannot replace", target_shown);
      }
    }
    struct stat here {};
    if (::fstat(folders.target.get(), &here) != 0) fail("cannot examine the folder of", target_shown);
    touch(here.st_dev, folders.target.get());
  }
  make_durable();
}

void PatchTransaction::mark(PatchPhase phase) {
  journal_.phase = phase;
  journal_file_.write(journal_);
}

void PatchTransaction::mark_script_ran() {
  journal_.script_ran = true;
  journal_file_.write(journal_);
}

void PatchTransaction::keep() {
  // Recorded first: a kill from here on lets the old files go too, and never puts them back.
  mark(PatchPhase::keeping);
  for (const PatchFile& file : journal_.files) {
    const Folders folders = open_folders(file, false);
    if (!folders.target) continue;
    remove(folders.target.get(), file.kept, joined(file.folder, file.kept));
    struct stat here {};
    if (::fstat(folders.target.get(), &here) != 0) fail("cannot examine", file.folder);
    touch(here.st_dev, folders.target.get());
  }
  make_durable();
  finish();
}

void PatchTransaction::roll_back(const std::string& reason) {
  if (!reason.empty()) journal_.rollback_reason = reason;
  mark(PatchPhase::rolling_back);
  // The newest first: the settings file goes back before any of the files it names the patch of.
  const std::vector<PatchFile> newest_first(journal_.files.rbegin(), journal_.files.rend());
  for (const PatchFile& file : newest_first) {
    const Folders folders = open_folders(file, false);
    if (folders.target) {
      const std::string target_shown = joined(file.folder, file.leaf);
      const std::optional<struct stat> target = examine(folders.target.get(), file.leaf, target_shown);
      const std::optional<struct stat> kept =
          file.kept.empty() ? std::nullopt : examine(folders.target.get(), file.kept, target_shown);
      if (is_file(target, file)) {
        // The patch's file is in place: the file it replaced goes back over it, or, when it
        // replaced none, it goes.
        if (kept) {
          if (::renameat(folders.target.get(), file.kept.c_str(), folders.target.get(), file.leaf.c_str()) != 0) {
            fail("cannot put back", target_shown);
          }
        } else {
          remove(folders.target.get(), file.leaf, target_shown);
        }
      } else if (kept && same_file(kept, target)) {
        // Kept, but the swap stopped before the rename: two names of the untouched file.
        remove(folders.target.get(), file.kept, target_shown);
      }
      struct stat here {};
      if (::fstat(folders.target.get(), &here) != 0) fail("cannot examine the folder of", target_shown);
      touch(here.st_dev, folders.target.get());
    }
    remove(folders.staged_in.get(), file.staged, joined(file.folder, file.staged));
    // The folders the patch made go when nothing else is in them, deepest first.
    for (std::size_t depth = file.missing.size(); depth > 0; --depth) {
      std::string path;
      for (std::size_t i = 0; i + 1 < depth; ++i) path += (i == 0 ? "" : "/") + file.missing[i];
      const base::UniqueFd parent(path.empty() ? ::fcntl(folders.staged_in.get(), F_DUPFD_CLOEXEC, 0)
                                               : ::openat(folders.staged_in.get(), path.c_str(),
                                                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!parent) continue;
      if (::unlinkat(parent.get(), file.missing[depth - 1].c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT &&
          errno != ENOTEMPTY && errno != EEXIST) {
        fail("cannot remove the folder", joined(file.folder, path.empty() ? file.missing[depth - 1]
                                                                          : path + "/" + file.missing[depth - 1]));
      }
    }
    struct stat here {};
    if (::fstat(folders.staged_in.get(), &here) != 0) fail("cannot examine", file.folder);
    touch(here.st_dev, folders.staged_in.get());
  }
  make_durable();
}

void PatchTransaction::discard() {
  for (const PatchFile& file : journal_.files) {
    const base::UniqueFd folder = open_resolved(file.folder);
    remove(folder.get(), file.staged, joined(file.folder, file.staged));
  }
  finish();
}

void PatchTransaction::finish() {
  journal_file_.clear();
  journal_ = PatchJournal{};
  touched_.clear();
}

void PatchTransaction::touch(dev_t device, int folder) {
  if (touched_.contains(device)) return;
  auto held = std::make_shared<base::UniqueFd>(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (!*held) fail("cannot hold a folder of", server_dir_.string());
  touched_.emplace(device, std::move(held));
}

void PatchTransaction::make_durable() {
  for (auto it = touched_.begin(); it != touched_.end(); it = touched_.erase(it)) {
    if (::syncfs(it->second->get()) != 0) fail("cannot flush the file system of", server_dir_.string());
  }
}

}  // namespace vandrel::local
