// Files placed a batch at a time, with one sync per file system for the whole batch instead of
// one per file.
//
// Each file's content is written unsynced into its new file (FilePlacer::NewFile, nameless where
// the file system allows). place() starts making every content of the batch durable, one syncfs
// per file system, on a thread of its own, while the caller goes on receiving the next batch; the
// files are renamed over their targets, in the order they came, only once that sync has ended:
// at the next place() or at finish(). A power cut therefore leaves every target old and whole or
// new and whole, as a placement synced file by file does, and a kill before the renames leaves no
// new file behind (nameless files go with the process). A sync that fails places nothing held:
// neither its batch nor the one filling beside it, whose content it wrote back in part. The
// renames become durable at the next batch's sync or at finish(). At most two batches are held
// at once: the one filling and the one syncing. One thread uses the object.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "local/file_placer.h"

namespace vandrel::local {

class PlacementBatch {
 public:
  // Makes a file system durable through a folder of it, as syncfs(2) does: 0, or -1 with errno.
  using SyncFileSystem = int (*)(int folder);

  // A batch is full when its files and the folders they hold open number `descriptors`, or at
  // `bytes` bytes of content, whichever comes first: so that two batches never hold more than
  // twice `descriptors` open. `sync_file_system` is syncfs(2) but in tests of a failing one.
  PlacementBatch(std::size_t descriptors, std::uint64_t bytes, SyncFileSystem sync_file_system = ::syncfs)
      : most_descriptors_(descriptors), most_bytes_(bytes), sync_file_system_(sync_file_system) {}

  // From the next file on, the batch is full at `descriptors`.
  void set_most_descriptors(std::size_t descriptors) { most_descriptors_ = descriptors; }

  // Takes a file whose content is complete (`bytes` long). True when the batch is now full and
  // should be placed.
  bool add(FilePlacer::NewFile file, std::uint64_t bytes);

  // Waits for the sync of the batch placed before (if any) and puts its files in place, then
  // starts the sync of the held files, which become the batch being synced; the batch is then
  // empty. Returns the failures of single files (an owner change that failed, the file placed all
  // the same; a folder that can no longer be made), which do not stop the others. Throws
  // HostFault: the files of the batch synced are dropped if not yet in place; after a failed
  // sync, the held files too.
  std::vector<std::string> place();

  // Puts every held file in place, the batch being synced first, then syncs once more every file
  // system that received files since the last finish(), so that the renames are durable too.
  // Throws HostFault as place() does.
  std::vector<std::string> finish();

  // Drops the held files and the batch being synced (once its sync has ended): none of them is
  // placed, and nothing of them is left.
  void abandon();

  bool empty() const { return files_.empty() && syncing_.empty(); }

  ~PlacementBatch();
  PlacementBatch(const PlacementBatch&) = delete;
  PlacementBatch& operator=(const PlacementBatch&) = delete;

 private:
  // A folder held open on a file system, and its path for failure texts.
  struct Held {
    std::shared_ptr<base::UniqueFd> folder;
    std::string shown;
  };
  using FileSystems = std::map<dev_t, Held>;
  void sync(const FileSystems& file_systems) const;
  // Moves the held files into `files` and returns their file systems, which count as placed on;
  // the batch is then empty.
  FileSystems take_held(std::vector<FilePlacer::NewFile>& files);
  // Waits for the running sync and puts the files it made durable in place.
  std::vector<std::string> complete_syncing();
  static std::vector<std::string> put_in_place(std::vector<FilePlacer::NewFile>& files);

  std::size_t most_descriptors_;
  std::uint64_t most_bytes_;
  SyncFileSystem sync_file_system_;
  std::vector<FilePlacer::NewFile> files_;
  std::uint64_t bytes_ = 0;
  // The folders the held files keep open.
  std::set<const base::UniqueFd*> folders_;
  // A folder held open on each file system of the held files, and of the files placed since
  // the last finish().
  FileSystems held_;
  FileSystems placed_;
  // The batch whose sync runs, and that sync.
  std::vector<FilePlacer::NewFile> syncing_;
  std::future<void> sync_;
};

}  // namespace vandrel::local
