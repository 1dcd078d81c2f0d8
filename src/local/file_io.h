// Small helpers for writing files through descriptors and for the failure texts of system calls.
#pragma once

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>

namespace vandrel::local {

// Writes every byte of `data`, going on after partial writes and interruptions. False when a write
// fails, with errno telling why.
bool write_all(int fd, std::string_view data);

// "<what> <path>: <the system's text for error>", e.g. "cannot open /x: No such file or directory".
std::string errno_text(std::string_view what, const std::filesystem::path& path, int error = errno);

}  // namespace vandrel::local
