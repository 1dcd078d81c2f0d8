#include "local/failed_patch.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "base/safe_text.h"
#include "base/system_error.h"
#include "base/unique_fd.h"
#include "base/whole_file.h"
#include "local/file_io.h"
#include "local/replacement_file.h"

namespace vandrel::local {
namespace {

// The most of the file that is read: far more than the agent writes (kMostRemembered patches with
// a reason of at most kLongestReason each).
constexpr std::size_t kLargest = std::size_t{1024} * 1024;
constexpr std::size_t kLongestReason = 2048;

bool is_patch_time(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool FailedPatches::remembers(std::string_view patch_time) const {
  return std::any_of(patches.begin(), patches.end(),
                     [&](const FailedPatch& failed) { return failed.patch_time == patch_time; });
}

FailedPatches FailedPatches::with(const FailedPatch& failed) const {
  FailedPatches out = without(failed.patch_time);
  out.patches.insert(out.patches.begin(), failed);
  if (out.patches.size() > kMostRemembered) out.patches.resize(kMostRemembered);
  return out;
}

FailedPatches FailedPatches::without(std::string_view patch_time) const {
  FailedPatches out;
  out.problem = problem;
  for (const FailedPatch& failed : patches) {
    if (failed.patch_time != patch_time) out.patches.push_back(failed);
  }
  return out;
}

FailedPatches FailedPatchFile::read() const {
  FailedPatches memory;
  std::string content;
  try {
    content = base::read_whole_file(file_, kLargest);
  } catch (const base::FileReadError& failure) {
    if (failure.reason() != base::system_error_text(ENOENT)) memory.problem = failure.what();
    return memory;
  }
  std::vector<std::string> lines;
  for (std::size_t begin = 0; begin < content.size();) {
    std::size_t end = content.find('\n', begin);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(begin, end - begin);
    line.erase(line.find_last_not_of(" \t\r") + 1);
    if (!line.empty()) lines.push_back(std::move(line));
    begin = end + 1;
  }
  for (std::size_t i = 0; i < lines.size(); i += 2) {
    if (!is_patch_time(lines[i])) {
      memory.patches.clear();
      memory.problem = file_.string() + " is not a memory of rolled-back patches (line " + std::to_string(i + 1) +
                       " is not a patch time: " + base::quote_for_message(lines[i]) + ")";
      return memory;
    }
    memory.patches.push_back(FailedPatch{lines[i], i + 1 < lines.size() ? lines[i + 1] : std::string()});
  }
  return memory;
}

void FailedPatchFile::write(const FailedPatches& memory) {
  if (memory.patches.empty()) {
    clear();
    return;
  }
  const std::filesystem::path folder_path = file_.parent_path();
  const base::UniqueFd folder(::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) throw HostFault(base::errno_text("cannot open", folder_path), errno);
  std::string content;
  for (const FailedPatch& failed : memory.patches) {
    // One line each, whatever the reason holds, and never an empty one; what is read back writes
    // again as it was.
    std::string reason = failed.reason.empty() ? std::string("(no reason given)") : failed.reason;
    std::replace_if(reason.begin(), reason.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    if (reason.size() > kLongestReason) reason = reason.substr(0, kLongestReason - 3) + "...";
    content += failed.patch_time + "\n" + reason + "\n";
  }
  ReplacementFile record(folder.get(), file_.string());
  // Readable by every account, as the state files are: a fleet's tools may look.
  if (::fchmod(record.fd(), 0644) != 0) throw HostFault(base::errno_text("cannot set the mode of", file_), errno);
  record.write(content);
  record.commit(file_.filename().string());
  sync_folder(folder.get(), folder_path.string());
}

void FailedPatchFile::clear() {
  const std::filesystem::path folder_path = file_.parent_path();
  const base::UniqueFd folder(::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) throw HostFault(base::errno_text("cannot open", folder_path), errno);
  if (::unlinkat(folder.get(), file_.filename().c_str(), 0) != 0) {
    if (errno == ENOENT) return;
    throw HostFault(base::errno_text("cannot remove", file_), errno);
  }
  sync_folder(folder.get(), folder_path.string());
}

}  // namespace vandrel::local
