// The Tarvex server's settings file, as the agent reads and rewrites it.
//
// The file is plain UTF-8 lines; a key matches a line when its full text (" = " included) occurs
// anywhere in it, and its value is cut at fixed character positions counted from the start of
// the line. Every call opens the file afresh; nothing is cached. The rewrite replaces the file
// whole or not at all: a failure leaves the old file as it was.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace vandrel::local {

struct VandrelAddresses {
  std::string ip;           // VANDREL_IP
  std::string port;         // VANDREL_PORT
  std::string second_ip;    // SECOND_VANDREL_IP
  std::string second_port;  // SECOND_VANDREL_PORT
  bool operator==(const VandrelAddresses&) const = default;
};

// The value of the first "PATCH_UNIXTIME = " line, or empty text when there is none. Reads only
// up to that line.
std::string read_patch_unixtime(const std::filesystem::path& settings_file);

// The four address values; of several matching lines the last one counts.
VandrelAddresses read_vandrel_addresses(const std::filesystem::path& settings_file);

// Replaces every "PATCH_UNIXTIME = " line by that key and `patch_unixtime`, turns every line end
// into a line feed and keeps everything else. The new content goes to a file beside the old one
// with the same owner, group and mode, is synced and renamed over the old file, and the folder is
// synced, so that the new time is on stable storage when the call returns. When the settings file
// is a symbolic link, the file it leads to is replaced and the link stays. Failures to put the new
// file in place throw HostFault.
void write_patch_unixtime(const std::filesystem::path& settings_file, std::string_view patch_unixtime);

// The settings file as write_patch_unixtime would leave it, kept instead as a staged file (see
// ReplacementFile::keep_staged) beside the file it is (a link followed), with that file's owner,
// group and mode, unsynced; the settings file itself does not change. With `content`, that is
// rewritten instead of the file's own (settings a patch delivered). `record` is told where it
// will be before it takes its name (see FilePlacer::NewFile::stage). Throws HostFault.
struct StagedSettings {
  std::filesystem::path folder;  // the folder of the file the settings file is, links resolved
  std::string leaf;              // that file's name in it
  std::string staged;            // the staged file's name in it
  std::uint64_t device = 0;      // the staged file
  std::uint64_t inode = 0;
  std::shared_ptr<base::UniqueFd> folder_fd;  // the folder, open
};
StagedSettings stage_patch_unixtime(const std::filesystem::path& settings_file, std::string_view patch_unixtime,
                                    const std::function<void(const StagedSettings&)>& record,
                                    const std::string* content = nullptr);

// `content` with every "PATCH_UNIXTIME = " line carrying `patch_unixtime` and every line end a
// line feed, as write_patch_unixtime writes it; `source` names it in failure texts.
std::string with_patch_unixtime(std::string_view content, std::string_view patch_unixtime, const std::string& source);

// The file a settings file is: a settings file that is a symbolic link stays one, and the file it
// leads to is the one replaced. Throws HostFault.
std::filesystem::path settings_target(const std::filesystem::path& settings_file);


}  // namespace vandrel::local
