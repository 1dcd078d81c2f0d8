// A patch's files handled as one transaction on the server's tree: staged while the server runs,
// checked and sealed before it is stopped, swapped in while it is stopped, then kept, or rolled
// back to the exact old tree.
//
// Staging puts each file's content, unsynced, into a staged file under a reserved name in the
// target's folder (or the nearest folder of its path that exists, on the same file system);
// nothing else of the tree changes and no folder is made. seal() writes the settings file with the
// patch's time beside the settings as they are (or, when the patch delivered the settings file,
// as it delivered them), makes every staged file durable with one syncfs per file system, checks
// that every target will take its file, writes the journal with every file and the name that will
// keep the file it replaces, and keeps each file a target holds under that name (a hard link): a
// target that cannot be replaced shows here, while the server still runs. swap_in() makes the
// missing folders, keeps again a file replaced since, renames each staged file over its target
// (the settings file last, made anew should the settings have changed since the seal) and makes it
// all durable. keep() holds the kept files on for an operator's undo, under the journal of the kept
// patch, until the next patch is sealed and about to stop the server (let_kept_go()), or until an
// undo takes the kept patch up as a rollback (begin_undo()). A rollback puts every kept file back over whatever
// stands at its target now, removes every file the patch added and the folders it made when they
// are empty. discard() removes the staged and kept names of a patch given up before its swap.
//
// Every step but staging is recorded in the journal first and can be done again to its end by a
// process started after a kill: a file whose staged name is gone was swapped in. Folders are
// reached again by their resolved paths, never through a link. Failures: HostFault for a fault of
// the host or a tree that changed under the patch (trying again later may work), TargetRefused
// for a target that will not take its file however often it is tried (the patch fails for good).
// One thread uses it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/unique_fd.h"
#include "local/file_placer.h"
#include "local/patch_journal.h"

namespace vandrel::local {

// A target of the patch that will not take its file: an immutable file, a mount point, a folder
// where a file was.
class TargetRefused : public std::runtime_error {
 public:
  TargetRefused(const std::string& text, std::string target) : std::runtime_error(text), target_(std::move(target)) {}
  // The path that refused.
  const std::string& target() const { return target_; }

 private:
  std::string target_;
};

class PatchTransaction {
 public:
  // The transaction the journal describes (none under way when it says idle), and the kept patch
  // `kept` describes. Patch files go under `server_dir`; `settings_file` records the patch time.
  // Both journals must outlive the transaction.
  // With Access::read_only nothing is written (the installation check): a kept patch's journal
  // that an undo cut short by a kill left is only taken for none.
  enum class Access { read_write, read_only };
  PatchTransaction(std::filesystem::path server_dir, std::filesystem::path settings_file, PatchJournalFile& journal,
                   PatchJournalFile& kept, Access access = Access::read_write);

  const PatchJournal& journal() const { return journal_; }
  PatchPhase phase() const { return journal_.phase; }

  // Starts staging the patch of `patch_time`, which replaces `previous_patch_time`: the journal
  // says "staging" on stable storage before this returns.
  void begin(std::string patch_time, std::string previous_patch_time);
  // A file of the patch, to be written and then staged with add(); the path is checked and the
  // target examined at once (see FilePlacer::begin).
  FilePlacer::NewFile file(const std::vector<std::string>& components, std::string_view file_name);
  // Stages the file whose content is whole and lists it in the journal; a second file for the same
  // target takes the place of the first. Returns the file's entry.
  const PatchFile& add(FilePlacer::NewFile& file);
  // Whether the patch delivers the file at `target` (an absolute path, its folders resolved).
  bool delivers(const std::filesystem::path& target) const;
  // Stages the settings file with `new_patch_time`, checks every target, seals the transaction,
  // records "swapping" and keeps the files the targets hold (see above).
  void seal(const std::string& new_patch_time);
  // Swaps every staged file in (the server stopped), durably.
  void swap_in();
  // Whether no staged file has been swapped in yet (the tree is as it was before the patch), and
  // whether every one has (the tree is the patch's). A folder that cannot be reached counts as
  // neither.
  bool nothing_swapped() const;
  bool swapped_whole() const;

  // Records `phase` (completing, verifying) on stable storage.
  void mark(PatchPhase phase);
  // Records that a run of the one-shot script starts, or has ended.
  void mark_script_started();
  void mark_script_ran();
  // Holds the replaced files on as the kept patch (its journal written, durably), lets what else
  // the patch left go, and clears the journal.
  void keep();

  // The last patch kept, whose replaced files and old settings are held for an undo (phase kept);
  // idle when there is none. Its times and phase only: the files it lists stay in its journal.
  const PatchJournal& kept_patch() const { return kept_; }
  // What the kept patch's files are now: the bytes the kept files hold (their sizes), and a line
  // for each that is not there (removed by hand, its folder moved away), at most kMostShown.
  struct KeptFiles {
    std::uint64_t bytes = 0;
    std::size_t missing_count = 0;
    std::vector<std::string> missing;
  };
  static constexpr std::size_t kMostShown = 3;
  KeptFiles examine_kept() const;
  // Lets the kept patch's files go: removed, durably, before its journal goes. Nothing to do
  // when there is no kept patch.
  void let_kept_go();
  // Takes the kept patch up as a rollback by the operator (RollbackKind::by_operator, `reason`):
  // the journal says "rolling back" on stable storage, then the kept patch's journal goes.
  void begin_undo(const std::string& reason);
  // Records "rolling back", of what kind and why, before anything of the rollback is done.
  void begin_rollback(RollbackKind kind, const std::string& reason);
  // Puts the old tree back, durably, and records "rolled back". Returns what could not be put back
  // (a folder an operator moved away since), a line for each file; the rest is put back all the
  // same.
  std::vector<std::string> put_back();
  // Removes the staged files (and kept names) of a patch given up before its swap, and clears the
  // journal; with `sweep`, also every name of the agent's own anywhere in the server's tree (what
  // a power cut during staging left unlisted).
  void discard(bool sweep_tree = false);
  // Clears the journal: the patch is over (after a rollback whose tree has been started).
  void clear_journal();

 private:
  struct Folders {
    base::UniqueFd staged_in;
    base::UniqueFd target;  // invalid when a folder the target needs does not exist
  };
  // The folders of the file before, for the next file of the same folders: the steps that go
  // through every file take them grouped by folder (in_folder_order()), so that a patch of many
  // files opens each folder once, not once a file.
  struct LastFolders {
    std::string key;     // the folder and the missing folders below it
    bool made = false;   // opened with the missing folders made
    unsigned opened = 0; // how often other folders were opened: a new number, new folders
    std::optional<Folders> folders;
  };
  // The owner and mode a new file gets, looked up once for all the files of a swap.
  struct NewFileOwner {
    uid_t uid;
    gid_t gid;
    mode_t mode;
  };
  Folders open_folders(const PatchFile& file, bool make_missing) const;
  const Folders& folders_of(const PatchFile& file, bool make_missing, LastFolders& last) const;
  // The file's folders, or null when they are gone (an operator moved or removed one since), said
  // in `problems` when given; a fault of the host throws.
  const Folders* reach(const PatchFile& file, LastFolders& last, std::vector<std::string>* problems = nullptr) const;
  // The journal's files by folder, the settings files last (as they were listed).
  std::vector<std::size_t> in_folder_order() const { return in_folder_order(journal_); }
  static std::vector<std::size_t> in_folder_order(const PatchJournal& journal);
  void stage_settings(const std::string& new_patch_time);
  void check_targets();
  void check_still_named(const PatchFile& file, int staged_in) const;
  // Keeps the file at the target (`target`, as examined) under the file's kept name.
  void keep_target(const PatchFile& file, int target_folder, const std::optional<struct stat>& target) const;
  static NewFileOwner owner_for(const std::optional<struct stat>& target, const NewFileOwner& fresh);
  // Throws HostFault when the staged file is not the one staged, or others may have changed it.
  void check_unchanged(const PatchFile& file, const struct stat& staged, const std::optional<struct stat>& target,
                       const NewFileOwner& fresh) const;
  void give_owner_and_mode(int staged_in, const PatchFile& file, const struct stat& staged,
                           const std::optional<struct stat>& target, const NewFileOwner& fresh) const;
  // Records whether the entry at `index` replaces a file, on disk and then in what is held.
  void note_replaces(std::size_t index, bool replaces);
  // A settings file whose content or place changed since the seal is staged anew.
  void refresh_settings(std::size_t index);
  void put_back(const PatchFile& file, LastFolders& last, std::vector<std::string>& problems);
  // Drops what the kept patch lists from what is held; kept_whole() reads it again.
  void summarise_kept();
  PatchJournal kept_whole() const;
  // Writes `next` (its state) to the journal, then holds it.
  void record(PatchJournal next);
  // Removes the names the journal lists as stale.
  void remove_stale();
  // Removes every name of the agent's own in the server's tree.
  void sweep();
  // Removes every kept file in the server's tree but this patch's own.
  void sweep_kept_leftovers();
  // Syncs every file system touched since the last call, through a folder held on each.
  void make_durable();
  void hold_folder_of(int folder);
  void remember_folder(dev_t device, std::shared_ptr<base::UniqueFd> folder);

  std::filesystem::path server_dir_;
  std::filesystem::path settings_file_;
  PatchJournalFile& journal_file_;
  PatchJournal journal_;
  PatchJournalFile& kept_file_;
  PatchJournal kept_;
  // The kept patch's journal could not go when an undo took the patch up: it goes with the
  // rollback's journal.
  bool kept_stale_ = false;
  FilePlacer placer_;
  // Each target's entry in the journal's list, by its folder, missing folders and name.
  std::unordered_map<std::string, std::size_t> listed_;
  // One open folder on each file system that received a file or a change since the last sync.
  std::map<dev_t, std::shared_ptr<base::UniqueFd>> touched_;
};

}  // namespace vandrel::local
