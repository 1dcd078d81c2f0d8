#include "local/placement_batch.h"

#include <unistd.h>

#include <stdexcept>
#include <utility>

#include "base/system_error.h"
#include "local/file_io.h"

namespace vandrel::local {

bool PlacementBatch::add(FilePlacer::NewFile file, std::uint64_t bytes) {
  held_.emplace(file.device(), Held{file.folder(), file.folder_shown()});
  files_.push_back(std::move(file));
  bytes_ += bytes;
  return files_.size() >= most_files_ || bytes_ >= most_bytes_;
}

std::vector<std::string> PlacementBatch::place() {
  std::vector<std::string> failures;
  if (files_.empty()) return failures;
  // Every content on stable storage before the first rename: a rename that reaches the disk
  // before its file's content would leave an empty or cut file after a power cut.
  std::vector<FilePlacer::NewFile> files = std::move(files_);
  files_.clear();
  bytes_ = 0;
  FileSystems file_systems = std::move(held_);
  held_.clear();
  sync(file_systems);
  placed_.merge(file_systems);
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
  std::vector<std::string> failures = place();
  FileSystems file_systems = std::move(placed_);
  placed_.clear();
  sync(file_systems);
  return failures;
}

void PlacementBatch::abandon() {
  files_.clear();
  bytes_ = 0;
  held_.clear();
  placed_.clear();
}

void PlacementBatch::sync(const FileSystems& file_systems) {
  for (const auto& [device, held] : file_systems) {
    if (::syncfs(held.folder->get()) != 0) throw HostFault(base::errno_text("cannot flush the file system of", held.shown));
  }
}

}  // namespace vandrel::local
