// The operator's health checks: the programs that decide, with the server's status, whether a
// patch's verification passes.
//
// A check is a regular, executable file directly in the checks folder whose name holds only
// letters, digits, '-' and '_' (the run-parts convention); anything else there (".dpkg-old" and
// "~" names, hidden files, folders, symbolic links, FIFOs, files without an execute bit) is passed
// over, each with the reason. Checks run in bytewise name order, one at a time, with no arguments,
// standard input from /dev/null, the server folder as working folder, VANDREL_PATCH_TIME set, a
// process group of their own and kHealthCheckLimit each: one still running then is killed with its
// group. A check runs as the agent's account (root), so one that another account could change is
// not run and fails, and so does every check of a folder another account could change or that
// cannot be read: the folder was made to have checks decide, and a patch is not kept on checks
// that could not run (failing closed).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "local/program_runner.h"

namespace vandrel::local {

inline constexpr std::chrono::seconds kHealthCheckLimit{30};
// What is kept of a check's output, and goes to the log; the rest is read and dropped.
inline constexpr std::size_t kHealthCheckOutputLimit = std::size_t{4} * 1024;

struct HealthCheck {
  std::string name;
  // Why it may not run (another account could change it); empty when it may.
  std::string refusal;
};

struct PassedOver {
  std::string name;
  std::string why;  // "a symbolic link", "not executable", ...
};

struct HealthChecks {
  bool folder_present = false;
  // Why the folder, present, cannot be used (not a folder, unreadable, open to other accounts):
  // every round then fails with it.
  std::string problem;
  std::vector<HealthCheck> checks;  // in the order they run
  std::vector<PassedOver> passed_over;

  // Whether a verification round has anything to run or fail on.
  bool any() const { return !problem.empty() || !checks.empty(); }
};

// Looks at the checks folder afresh. No folder (or a path that leads nowhere): no checks.
HealthChecks find_health_checks(const std::filesystem::path& folder);

// How one check ended.
struct HealthCheckResult {
  std::string name;
  bool passed = false;
  // "exit status 0", "exit status 3", "killed by signal 6 (Aborted)", "killed after 30 s", "not
  // started: ..." or "not run: ...".
  std::string result;
  // The first line of its output, as it came (at most kFirstLineLimit bytes); the caller escapes it.
  std::string first_line;
  // Its output, as much as was kept, and whether more came.
  std::string output;
  bool output_cut = false;
};

inline constexpr std::size_t kFirstLineLimit = 200;

// Runs `check` of `folder` through `runner`, as above, with `patch_time` in VANDREL_PATCH_TIME.
// A check that cannot be started, overruns or is refused is a result, not a throw.
HealthCheckResult run_health_check(ProgramRunner& runner, const std::filesystem::path& folder,
                                   const HealthCheck& check, const std::filesystem::path& server_dir,
                                   std::string_view patch_time, const Heartbeat& heartbeat,
                                   std::chrono::milliseconds limit = kHealthCheckLimit);

}  // namespace vandrel::local
