// Runs the built agent binary as it runs on a host, with /opt/tarvex replaced by a test's tree.
//
// The child enters a private mount namespace, mounts a fresh tmpfs on /opt (so that the host's
// /opt is never touched, nor even seen) and binds the test's tree at /opt/tarvex before it starts
// the binary; a host's node exporter folder (where the agent writes metrics) gets a tmpfs too. Needs root (CI runs as root); sandbox_available() tells whether it works here.
// Standard output and error go to files in the tree's parent folder.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vandrel::testing {

// Whether this process may make mount namespaces; tests skip themselves when it may not.
bool sandbox_available();

// The exit status of a sandboxed child whose sandbox could not be set up.
inline constexpr int kSandboxFailed = 125;

// What the child mounts for a small disk (see SmallDisk), prepared before the fork.
struct SmallDiskMount {
  std::string folder;   // /opt/tarvex/...
  std::string options;  // size=...
  std::string filler;   // the filler's path
  off_t filler_bytes = 0;
};

// For a child between fork and exec (system calls only, nothing that allocates or locks): enters
// a private mount namespace in which /opt/tarvex shows `tree` and the host's metrics folder (when
// the host has one) an empty tmpfs, or `metrics_folder` when given, mounts `disk` when given, points standard output and error at `out` and `err`
// (when not negative), gives every signal back its default and blocks none, as a service manager
// starts a program, and executes argv[0] with `argv` and `envp` (this process's environment when
// null). Never returns.
[[noreturn]] void exec_in_sandbox(const char* tree, char* const argv[], int out, int err,
                                  const SmallDiskMount* disk = nullptr, char* const envp[] = nullptr,
                                  const char* metrics_folder = nullptr);

// Where a host's node exporter reads metrics files, and where the agent writes its own when the
// folder exists.
inline constexpr char kHostMetricsFolder[] = "/var/lib/prometheus/node-exporter";

struct ExitStatus {
  bool exited = false;  // true: `code` is the exit status; false: `code` is the signal
  int code = 0;
};

// A small disk inside the sandbox: a tmpfs that only the sandboxed process sees, mounted on a
// folder of the tree, with a filler file that takes part of its room. The test frees the room by
// removing the filler through seen_path().
struct SmallDisk {
  std::string folder;       // relative to the tree, e.g. "server/data"; must exist
  std::size_t bytes = 0;    // the size of the tmpfs
  std::size_t filler = 0;   // the size of the file "filler" in it
};

class SandboxedProcess {
 public:
  // Starts `binary` with no arguments and with /opt/tarvex showing `tree`, in this process's
  // environment with each "NAME=value" of `environment` set as well; the host's metrics folder
  // shows `metrics_folder` when given.
  SandboxedProcess(const std::filesystem::path& binary, const std::filesystem::path& tree,
                   std::optional<SmallDisk> small_disk = std::nullopt,
                   const std::vector<std::string>& environment = {},
                   const std::filesystem::path& metrics_folder = {});
  ~SandboxedProcess();  // kills the process if it still runs
  SandboxedProcess(const SandboxedProcess&) = delete;
  SandboxedProcess& operator=(const SandboxedProcess&) = delete;

  // The exit status once the process ended within `limit`, or nullopt if it still runs.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit);
  // Sends `signal` and waits for the end.
  ExitStatus stop(int signal);

  // Where the test finds what the process sees at /opt/tarvex/`relative` (a small disk's
  // content, say), while it runs.
  std::filesystem::path seen_path(const std::filesystem::path& relative) const;

  // Waits until the process holds open a file below `folder` (as the process sees it, e.g.
  // "/opt/tarvex/server/") that has no name yet: one it is still writing. False when `limit`
  // passes first. Looks every 200 microseconds.
  bool wait_for_nameless_file(std::string_view folder, std::chrono::milliseconds limit) const;

  std::string standard_output() const;
  std::string standard_error() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  std::filesystem::path stdout_path_;
  std::filesystem::path stderr_path_;
};

}  // namespace vandrel::testing
