// Files that report the agent's state to the tools of a fleet (a status file, a metrics file),
// each written anew as a whole: a reader sees the previous version or the new one, never a part.
//
// The content goes into a new file beside the target (see ReplacementFile) with mode 0644, which
// is renamed over it; it is not synced, since the next version follows within seconds and a
// power cut loses nothing the agent needs. Failures throw HostFault.
#pragma once

#include <filesystem>
#include <string_view>

namespace vandrel::local {

void write_state_file(const std::filesystem::path& target, std::string_view content);

}  // namespace vandrel::local
