// The agent's durable note of a patch under way (the file "patch_state" in its own folder), so that
// a process started after a kill knows how far the one before it got and what is left to do.
//
// It holds the patch's phase, its patch time and the one it replaces, and every file of the patch:
// where its staged file lies, where it is to go, and the name that keeps the file it replaces.
// write() and clear() reach stable storage before they return; append() during staging does not
// (a staged file that a power cut takes from the list costs only its space under a reserved name).
// A journal that cannot be read, or holds what no version of the agent writes, reads as no patch
// under way, with the problem said. A journal of an earlier version of the agent ("applying" or
// "completing" alone) reads as those phases with no file listed. Failures to write throw
// HostFault. One thread uses it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vandrel::local {

enum class PatchPhase {
  idle,          // no patch under way
  staging,       // files being staged; the server was never stopped for it
  swapping,      // every file staged and durable; the server being stopped, the files swapped in
  completing,    // files swapped and durable: the settings, the one-shot script and the start owed
  verifying,     // the server started on the patch: whether it comes up is being watched
  keeping,       // the server came up on the patch: the replaced files being let go
  rolling_back,  // the old files being put back, then the server started on them and watched
  applying,      // an earlier version's patch half applied, the server stopped (no file listed)
};

// The name of a phase as the journal, the state files and the log write it, e.g. "rolling back".
const char* phase_name(PatchPhase phase);

// One file of a patch.
struct PatchFile {
  std::string folder;                // absolute path of the folder the staged file lies in
  std::vector<std::string> missing;  // the folders below it that the target needs, outermost first
  std::string leaf;                  // the target's name in its folder
  std::string staged;                // the staged file's name in `folder`
  std::string kept;                  // the name that keeps the replaced file, in the target's folder
  // The staged file itself: the target is the patch's file exactly when it has this inode number
  // (the device number, as the file system was numbered when the file was staged, is kept for
  // the record; it may differ after a reboot).
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  bool operator==(const PatchFile&) const = default;
};

struct PatchJournal {
  PatchPhase phase = PatchPhase::idle;
  std::string patch_time;           // the patch's own, as the vandrel gave it
  std::string previous_patch_time;  // the one the settings held before it
  std::vector<PatchFile> files;     // in the order they are swapped in; the settings file last
  // The one-shot script of the patch has run to its end (only its removal may still be owed).
  bool script_ran = false;
  // Why the patch is being rolled back.
  std::string rollback_reason;
  // Why a journal on disk was read as no patch under way; empty otherwise.
  std::string problem;

  bool operator==(const PatchJournal&) const = default;
};

class PatchJournalFile {
 public:
  explicit PatchJournalFile(std::filesystem::path file) : file_(std::move(file)) {}

  const std::filesystem::path& path() const { return file_; }
  PatchJournal read() const;
  // Replaces the journal with `journal`, durably; PatchPhase::idle removes it.
  void write(const PatchJournal& journal);
  // Adds `file` to the journal's list, without syncing.
  void append(const PatchFile& file);
  void clear() { write(PatchJournal{}); }

 private:
  std::filesystem::path file_;
};

}  // namespace vandrel::local
