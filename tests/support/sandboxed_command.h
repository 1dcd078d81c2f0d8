// Runs the built agent binary once with arguments, to its end, in the sandbox of sandbox.h: a
// private mount namespace in which /opt/tarvex shows a test's tree. For the commands that end by
// themselves ("--version", "--check", a bad argument). Needs root, like SandboxedProcess.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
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

// The same command left to run while the test goes on, for one that waits on the agent process
// (--rollback waits for its answer): its end is collected later. Its output goes to files of its
// own beside `tree`, so that several run at once beside a SandboxedProcess.
class BackgroundCommand {
 public:
  BackgroundCommand(const std::filesystem::path& binary, const std::filesystem::path& tree,
                    const std::vector<std::string>& arguments);
  ~BackgroundCommand();  // kills the process if it still runs
  BackgroundCommand(const BackgroundCommand&) = delete;
  BackgroundCommand& operator=(const BackgroundCommand&) = delete;

  // How it ended and what it wrote, once it ended within `limit`; nullopt while it still runs.
  std::optional<CommandResult> wait_for(std::chrono::milliseconds limit);
  // What it has written to its standard output so far.
  std::string standard_output() const;

 private:
  pid_t pid_ = -1;
  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
  std::optional<CommandResult> result_;
};

}  // namespace vandrel::testing
