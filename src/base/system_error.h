// Failure texts for failed system calls, the same in every layer.
#pragma once

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>

namespace vandrel::base {

// The system's text for an errno value, e.g. "No such file or directory".
std::string system_error_text(int error);

// "<what> <path>: <the system's text for error>", e.g. "cannot open /x: No such file or directory".
std::string errno_text(std::string_view what, const std::filesystem::path& path, int error = errno);

}  // namespace vandrel::base
