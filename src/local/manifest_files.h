// The agent's copies of a patch's manifest in its own folder: "pending_manifest", written once the
// patch passed its verification and before anything is swapped in, so that a process started
// after a kill keeps the right one; and "applied_manifest", the manifest of the patch kept last
// (what the files it patched should hold). A patch kept without a manifest removes the old one:
// it no longer says what the tree holds. Every change reaches stable storage before it returns, or
// throws HostFault. One thread uses it.
#pragma once

#include <filesystem>
#include <string_view>

namespace vandrel::local {

class ManifestFiles {
 public:
  ManifestFiles(std::filesystem::path pending, std::filesystem::path applied)
      : pending_(std::move(pending)), applied_(std::move(applied)) {}

  // Holds `manifest` as the pending one; an empty one says that the patch came without one.
  void hold(std::string_view manifest);
  // The patch is kept: the pending manifest becomes the applied one (none pending: none applied).
  void apply();
  // The patch is given up or rolled back: its manifest goes.
  void drop();
  // The kept patch was undone: its manifest no longer says what the tree holds.
  void drop_applied();

 private:
  std::filesystem::path pending_;
  std::filesystem::path applied_;
};

}  // namespace vandrel::local
