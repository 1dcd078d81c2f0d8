// Runs the built agent binary once with arguments, to its end, in the sandbox of sandbox.h: a
// private mount namespace in which /opt/tarvex shows a test's tree. For the commands that end by
// themselves ("--version", "--check", a bad argument). Needs root, like SandboxedProcess.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace vandrel::testing {

struct CommandResult {
  ExitStatus status;
  std::string standard_output;
  std::string standard_error;
};

// Standard output and error are kept in files beside `tree`, never in it. A process still running
// after `limit` is killed, and the test fails.
CommandResult run_sandboxed_command(const std::filesystem::path& binary, const std::filesystem::path& tree,
                                    const std::vector<std::string>& arguments,
                                    std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace vandrel::testing
