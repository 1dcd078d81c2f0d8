// Opening a file that the agent writes in place (its log files, the patch journal) the way every
// file it reads is opened: close-on-exec, without blocking, and only when it is a regular file.
//
// A FIFO in a file's place would otherwise hold the agent in open() until someone reads it; a
// device or a folder would take (or refuse) records meant for a file. Here a FIFO with no reader
// fails at once (the system says ENXIO), and anything that opens but is not a regular file is
// closed again and refused as "not a regular file".
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "base/unique_fd.h"

namespace vandrel::base {

// The reason given for anything but a regular file.
inline constexpr char kNotARegularFile[] = "not a regular file";

// Opens `path` with `flags` (O_WRONLY | O_APPEND, say; O_CLOEXEC, O_NONBLOCK and O_NOCTTY are added) and
// `mode` for a file it creates. On failure returns no descriptor and sets `reason` to why: the
// system's text, or "not a regular file".
UniqueFd open_regular_file(const std::filesystem::path& path, int flags, std::string& reason, mode_t mode = 0644);

}  // namespace vandrel::base
