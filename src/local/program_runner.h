// Running a program to its end: the control program and the one-shot script go through this.
//
// Abstract so that the agent's logic can be tested against scripted programs without processes;
// ChildProcessRunner, the real one, starts each as a child process (see child_process.h) and is
// what the process entry wires in.
#pragma once

#include <chrono>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "local/child_process.h"

namespace vandrel::local {

// One run of a program: what to start and how.
struct ProgramRun {
  std::vector<std::string> argv;  // argv[0] names the program; not empty
  ChildOutput output = ChildOutput::capture;
  // Counted from the start; past it the program is killed and the run fails. None: no limit.
  std::optional<std::chrono::milliseconds> limit;
  ProgramLookup lookup = ProgramLookup::path_as_given;
  ChildSetup setup = {};
};

class ProgramRunner {
 public:
  virtual ~ProgramRunner() = default;
  // Starts the program and waits for it, calling `heartbeat` (when given) at least every
  // kHeartbeatInterval while it runs. Throws std::runtime_error when the program cannot be
  // started or overruns its limit, as run_program does; std::invalid_argument for an empty argv.
  virtual ChildResult run(const ProgramRun& run, const Heartbeat& heartbeat) = 0;

 protected:
  ProgramRunner() = default;
  ProgramRunner(const ProgramRunner&) = default;
  ProgramRunner& operator=(const ProgramRunner&) = default;
};

// Child processes whose time limits and heartbeats are counted on `now`.
class ChildProcessRunner : public ProgramRunner {
 public:
  explicit ChildProcessRunner(base::SteadyNow now = base::SteadyClock::now) : now_(std::move(now)) {}
  ChildResult run(const ProgramRun& run, const Heartbeat& heartbeat) override {
    return run_program(run.argv, run.output, run.limit, run.lookup, heartbeat, now_, run.setup);
  }

 private:
  base::SteadyNow now_;
};

}  // namespace vandrel::local
