#include "local/placement_batch.h"

#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "base/system_error.h"
#include "local/file_io.h"

namespace vandrel::local {

PlacementBatch::~PlacementBatch() { abandon(); }

bool PlacementBatch::add(FilePlacer::NewFile file, std::uint64_t bytes) {
  if (!held_.contains(file.device())) held_.emplace(file.device(), Held{file.folder(), file.folder_shown()});
  folders_.insert(file.folder().get());
  // A batch rarely ends before it is full: room for all of it at once, within reason.
  constexpr std::size_t kReservedFiles = 1024;
  if (files_.empty()) files_.reserve(std::min(most_descriptors_, kReservedFiles));
  files_.push_back(std::move(file));
  bytes_ += bytes;
  return files_.size() + folders_.size() >= most_descriptors_ || bytes_ >= most_bytes_;
}

std::vector<std::string> PlacementBatch::place() {
  std::vector<std::string> failures = complete_syncing();
  if (files_.empty()) return failures;
  FileSystems file_systems = take_held(syncing_);
  // Every content on stable storage before the first rename: a rename that reaches the disk
  // before its file's content would leave an empty or cut file after a power cut. The sync runs
  // beside the next batch's arrival; its folders are held by the copy it is given.
  try {
    sync_ = std::async(std::launch::async, [this, file_systems = std::move(file_systems)] { sync(file_systems); });
  } catch (const std::system_error&) {
    // No thread to be had: the sync is done here instead.
    std::promise<void> done;
    try {
      sync(placed_);  // every file system placed on since finish(), the batch's among them
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
    sync_ = done.get_future();
  }
  return failures;
}

PlacementBatch::FileSystems PlacementBatch::take_held(std::vector<FilePlacer::NewFile>& files) {
  files = std::move(files_);
  files_.clear();
  folders_.clear();
  bytes_ = 0;
  FileSystems file_systems = std::move(held_);
  held_.clear();
  placed_.insert(file_systems.begin(), file_systems.end());
  return file_systems;
}

std::vector<std::string> PlacementBatch::complete_syncing() {
  if (!sync_.valid()) return {};
  std::vector<FilePlacer::NewFile> files = std::move(syncing_);
  syncing_.clear();
  try {
    sync_.get();
  } catch (const HostFault&) {
    // The batch's content may not be on disk, and neither may the held batch's: the failed sync
    // wrote back what of it had come, and the kernel reports a write-back error once to each open
    // file it is synced through (the held files' folders are mostly the same open ones), so a
    // later sync that succeeds would not show that it is there. Neither batch is placed; their
    // files go with nothing left of them (`files` on the way out).
    abandon();
    throw;
  }
  return put_in_place(files);
}

std::vector<std::string> PlacementBatch::put_in_place(std::vector<FilePlacer::NewFile>& files) {
  std::vector<std::string> failures;
  for (FilePlacer::NewFile& file : files) {
    try {
      file.commit_synced_by_caller();
    } catch (const HostFault&) {
      throw;
    } catch (const std::runtime_error& failure) {
      failures.emplace_back(failure.what());
    }
  }
  return failures;
}

std::vector<std::string> PlacementBatch::finish() {
  std::vector<std::string> failures = complete_syncing();
  if (!files_.empty()) {
    std::vector<FilePlacer::NewFile> files;
    sync(take_held(files));
    std::vector<std::string> more = put_in_place(files);
    failures.insert(failures.end(), more.begin(), more.end());
  }
  FileSystems file_systems = std::move(placed_);
  placed_.clear();
  sync(file_systems);
  return failures;
}

void PlacementBatch::abandon() {
  if (sync_.valid()) sync_.wait();  // a failure of it no longer matters
  sync_ = {};
  syncing_.clear();
  files_.clear();
  folders_.clear();
  bytes_ = 0;
  held_.clear();
  placed_.clear();
}

void PlacementBatch::sync(const FileSystems& file_systems) const {
  for (const auto& [device, held] : file_systems) {
    if (sync_file_system_(held.folder->get()) != 0) throw HostFault(base::errno_text("cannot flush the file system of", held.shown));
  }
}

}  // namespace vandrel::local
