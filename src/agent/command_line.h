// The process's command line. Without arguments the process is the agent, as the service manager
// starts it; the other forms are for an operator at a shell and end at once: "--version", and
// "--check" with an optional "--online" (in either order), which check the installation,
// "--rollback", which asks the running agent to undo the last kept patch, and "--retry-failed",
// which forgets the patches remembered as failed. Anything else is a usage error.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vandrel::agent {

enum class Command { run, version, check, check_online, rollback, retry_failed, usage_error };

// `arguments` without the program name.
Command parse_command_line(std::span<const std::string_view> arguments);

// What a usage error prints on standard error, several lines ending in a line feed.
std::string usage_text(std::string_view program);

}  // namespace vandrel::agent
