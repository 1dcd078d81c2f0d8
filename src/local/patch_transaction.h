// A patch's files handled as one transaction on the server's tree: staged while the server runs,
// swapped in while it is stopped, then kept, or rolled back to the exact old tree.
//
// Staging puts each file's content, unsynced, into a staged file under a reserved name in the
// target's folder (or the nearest folder of its path that exists, on the same file system), and
// the settings file with the patch's time beside the file it is; nothing else of the tree changes
// and no folder is made. seal() makes every staged file durable with one syncfs per file system
// (through folders held open since staging) and writes the journal with every file and the name
// that will keep the file it replaces. swap_in() makes the missing folders, keeps each replaced file
// (a hard link under its reserved name) and renames each staged file over its target, the settings
// file last, and makes it all durable. keep() lets the kept files go; roll_back() puts every kept
// file back, removes every file the patch added and the folders it made when they are empty.
// discard() removes the staged files of a patch that is given up before its swap.
//
// Every step but staging is recorded in the journal first and can be done again to its end by a
// process started after a kill: swap, keep and roll back tell how far a file has come from
// whether its target is the staged file itself. Folders are reached again by their resolved paths,
// never through a link. Failures of the host throw HostFault; a staged file that is gone or a path
// that changed fails the step the same way. One thread uses it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"
#include "local/file_placer.h"
#include "local/patch_journal.h"

namespace vandrel::local {

class PatchTransaction {
 public:
  // The transaction the journal describes (none under way when it says idle). Patch files go under
  // `server_dir`; `settings_file` records the patch time. The journal must outlive the transaction.
  PatchTransaction(std::filesystem::path server_dir, std::filesystem::path settings_file, PatchJournalFile& journal);

  const PatchJournal& journal() const { return journal_; }
  PatchPhase phase() const { return journal_.phase; }

  // Starts staging the patch of `patch_time`, which replaces `previous_patch_time`: the journal
  // says "staging" on stable storage before this returns.
  void begin(std::string patch_time, std::string previous_patch_time);
  // A file of the patch, to be written and then staged with add(); the path is checked and the
  // target examined at once (see FilePlacer::begin).
  FilePlacer::NewFile file(const std::vector<std::string>& components, std::string_view file_name);
  // Stages the file whose content is whole and lists it in the journal.
  void add(FilePlacer::NewFile& file);
  // Stages the settings file with `new_patch_time` (the time the patch ended with), seals the
  // transaction and records "swapping".
  void seal(const std::string& new_patch_time);
  // Swaps every staged file in (the server stopped), durably.
  void swap_in();
  // Records `phase` (completing, verifying) on stable storage.
  void mark(PatchPhase phase);
  // Records that the patch's one-shot script has run to its end, on stable storage.
  void mark_script_ran();
  // Lets the replaced files go and clears the journal.
  void keep();
  // Records "rolling back" and why, and puts the old tree back, durably; the journal stays until
  // finish(). A rollback under way (after a kill) is finished with the reason it has.
  void roll_back(const std::string& reason = {});
  // Removes the staged files of a patch given up before its swap and clears the journal.
  void discard();
  // Clears the journal after a rollback whose tree has been started.
  void finish();

 private:
  // A folder reached by its resolved path, and the one below it that the target needs.
  struct Folders {
    base::UniqueFd staged_in;
    base::UniqueFd target;  // invalid when a folder the target needs does not exist
  };
  Folders open_folders(const PatchFile& file, bool make_missing);
  // Syncs every file system touched since the last call, through a folder held on each.
  void make_durable();
  void touch(dev_t device, int folder);

  std::filesystem::path server_dir_;
  std::filesystem::path settings_file_;
  PatchJournalFile& journal_file_;
  PatchJournal journal_;
  FilePlacer placer_;
  // One open folder on each file system that received a file or a change since the last sync.
  std::map<dev_t, std::shared_ptr<base::UniqueFd>> touched_;
};

}  // namespace vandrel::local
