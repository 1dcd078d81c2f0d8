// The agent's durable note of a patch under way (the file "patch_state" in its own folder), so that
// a process started after a kill knows how far the one before it got and what is left to do.
//
// It holds the patch's patch time and the one it replaces, every file of the patch (where its
// staged file lies, where it is to go, the name that keeps the file it replaces) and the patch's
// state: its phase, how often its one-shot script was started and whether a run ended, and why it
// is being rolled back. The state lives in two slots of one disk sector each near the start of
// the file, written in turn in place with a sequence number and a checksum: once the journal is
// written, recording a step needs no free block of the disk (a full disk cannot keep the agent
// from saying what it does), and a write that a power cut tears leaves the other slot, one step
// back, which is done again. write() and mark() reach stable storage before they return; append()
// during staging does not (a staged file that a power cut takes from the list is swept later).
//
// The journal is read a line at a time through a fixed buffer: one that cannot be read, or holds
// what no version of the agent writes, reads as no patch under way, with the problem said, however
// large it is. A journal of an earlier version of the agent (a "phase" line instead of the slots,
// or "applying" or "completing" alone) still reads. Failures to write throw HostFault. One thread
// uses it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/unique_fd.h"

namespace vandrel::local {

enum class PatchPhase {
  idle,          // no patch under way
  staging,       // files being staged; the server was never stopped for it
  swapping,      // every file staged and durable: the server being stopped, the files swapped in
  completing,    // files swapped and durable: the one-shot script and the start owed
  verifying,     // the start owed or made: whether the server comes up is being watched
  keeping,       // the server came up on the patch: the replaced files being let go
  rolling_back,  // the old files being put back (the server stopped first)
  rolled_back,   // the old files back: the patch remembered, the server started on them and watched
  applying,      // an earlier version's patch half applied, the server stopped (no file listed)
  // Only in the journal of the last patch kept (the undo's): its replaced files and the old
  // settings file still held under their kept names, for an operator's undo.
  kept,
};

// The name of a phase as the journal, the state files and the log write it, e.g. "rolling back".
const char* phase_name(PatchPhase phase);

// Why a patch is rolled back: it failed (the server did not come up on it, or a target refused its
// file), or its swap was undone after a fault of the host, and it is tried again later, or an
// operator asked for a kept patch to be undone (remembered as failed, as a patch that failed is).
enum class RollbackKind { none, failed, undone, by_operator };

// What a file of a patch is.
enum class FileRole {
  file,                // a file the patch delivered
  settings,            // the settings file with the new patch time, made from the settings as they are
  delivered_settings,  // the same, made from the settings file the patch delivered
};

// One file of a patch.
struct PatchFile {
  std::string folder;                // absolute path of the folder the staged file lies in
  std::vector<std::string> missing;  // the folders below it that the target needs, outermost first
  std::string leaf;                  // the target's name in its folder
  std::string staged;                // the staged file's name in `folder`
  std::string kept;                  // the name that keeps the replaced file, in the target's folder
  // The staged file itself (the device number as the file system was numbered when the file was
  // staged; it may differ after a reboot).
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  FileRole role = FileRole::file;
  // Whether a file stood at the target when the patch was sealed (kept under `kept` from then on);
  // unknown in an earlier version's journal.
  std::optional<bool> replaces;
  // The target's path below the server folder as the patch named it ("/" before each part); the
  // folders it names must still lead to `folder` when the patch is sealed. Empty for the settings
  // file and in an earlier version's journal.
  std::string target;

  bool operator==(const PatchFile&) const = default;
};

struct PatchJournal {
  PatchPhase phase = PatchPhase::idle;
  std::string patch_time;           // the patch's own, as the vandrel gave it
  std::string previous_patch_time;  // the one the settings held before it
  // The patch time its end gave, which the settings get; empty until the patch is sealed.
  std::string new_patch_time;
  std::vector<PatchFile> files;     // in the order they are swapped in; the settings file last
  // Names of the agent's own that the patch no longer uses (a settings file staged anew), by
  // folder: removed with the rest when the patch ends.
  std::vector<std::pair<std::string, std::string>> stale;
  // How often the patch's one-shot script was started, and whether a run of it ended (only its
  // removal may then still be owed).
  int script_runs = 0;
  bool script_ran = false;
  RollbackKind rollback_kind = RollbackKind::none;
  std::string rollback_reason;
  // Why a journal on disk was read as no patch under way; empty otherwise.
  std::string problem;

  bool operator==(const PatchJournal&) const = default;
};

class PatchJournalFile {
 public:
  explicit PatchJournalFile(std::filesystem::path file) : file_(std::move(file)) {}

  const std::filesystem::path& path() const { return file_; }
  PatchJournal read();
  // Replaces the journal with `journal`, durably; PatchPhase::idle removes it.
  void write(const PatchJournal& journal);
  // Records the state of `journal` (phase, script, rollback) in place, durably, in the slot
  // that does not hold the latest; the files are those the last write() or read() saw. Without
  // slots to write into (a journal of an earlier version) the journal is written whole.
  void mark(const PatchJournal& journal);
  // Adds `file` to the journal's list, without syncing. The journal stays open for further files
  // until the next write(), read() or clear().
  void append(const PatchFile& file);
  void clear() { write(PatchJournal{}); }
  // Whether a write since the last call failed, and may have left its new file beside the
  // journal under a temporary name (for the caller's clearing of such leftovers).
  bool take_write_failure() { return std::exchange(may_have_left_, false); }

 private:
  std::filesystem::path file_;
  // Where the two state slots begin in the file, and the sequence number of the latest.
  std::optional<std::uint64_t> slots_at_;
  std::uint64_t sequence_ = 0;
  // The journal as the last append() opened it: a patch of many files appends a line for each.
  base::UniqueFd appending_;
  bool may_have_left_ = false;
};

}  // namespace vandrel::local
