// The agent's durable note of a patch under way, in its own folder, so that a process started
// after a kill knows how far the one before it got.
//
// Stages: nothing under way (no file); a patch being applied (from the stop of the server on: the
// tree may be half new); a patch being completed (from just before its time is recorded on: the
// one-shot script and the start may still be owed). Each change reaches stable storage before the
// call returns, or throws HostFault. A file that cannot be read or holds anything else reads as a
// patch being applied, the stage in which the server is least likely to be started wrongly.
#pragma once

#include <filesystem>

namespace vandrel::local {

enum class PatchStage { none, applying, completing };

class PatchRecord {
 public:
  explicit PatchRecord(std::filesystem::path file) : file_(std::move(file)) {}

  PatchStage read() const;
  // Records `stage`; PatchStage::none removes the record.
  void write(PatchStage stage);

 private:
  std::filesystem::path file_;
};

}  // namespace vandrel::local
