// Starting a program directly from an argument list (no command interpreter) and waiting for it.
//
// The child gets the agent's standard input, standard error, environment and working directory,
// default handling for every signal, an empty signal mask, and no other descriptor of the agent;
// its standard output is either a pipe the agent reads or the agent's own. A program that cannot
// be started throws std::runtime_error. A ChildProcess that goes while its program still runs
// kills (SIGKILL) and reaps it, so no child outlives its owner as a zombie.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/steady_clock.h"
#include "base/unique_fd.h"

namespace vandrel::local {

enum class ChildOutput {
  capture,  // standard output goes into a pipe that wait() collects
  share,    // standard output is the agent's own
};

enum class ProgramLookup {
  path_as_given,  // argv[0] is the program's path
  search_path,    // a bare argv[0] is looked up in the PATH of the agent's environment
};

// How a program ended: with an exit status, or by a signal.
struct ChildExit {
  bool signalled = false;
  int code = 0;  // the exit status, or the signal number when `signalled`

  bool succeeded() const { return !signalled && code == 0; }
  // "exit status 3" or "killed by signal 9 (Killed)".
  std::string describe() const;
};

struct ChildResult {
  ChildExit exit;
  std::string output;  // the captured standard output, byte for byte; empty when shared
  // The program wrote more than ChildSetup::output_limit; what came after it was read and dropped.
  bool output_cut = false;
};

// How a child starts beyond the defaults above, for programs the operator supplies and the agent
// must bound (health checks): its working folder, variables added to the agent's environment (one
// "NAME=value" each, replacing a variable of that name), standard input from /dev/null, a process
// group of its own (killed whole when the time limit passes or the owner goes, so that nothing it
// started outlives it), and at most `output_limit` bytes of captured output kept.
struct ChildSetup {
  std::string working_folder;  // empty: the agent's
  std::vector<std::string> environment;
  bool input_from_null = false;
  bool own_process_group = false;
  std::size_t output_limit = static_cast<std::size_t>(-1);
};

// A program that overran its time limit, and was killed (with its process group, when it has one).
class ProgramOverran : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Called while a wait goes on, so that a supervisor can be told the caller is alive.
using Heartbeat = std::function<void()>;
// How often a wait calls its heartbeat at the least.
inline constexpr std::chrono::seconds kHeartbeatInterval{10};

class ChildProcess {
 public:
  // Starts argv[0] with the arguments argv (argv[0] included); argv must not be empty. Its time
  // limit and heartbeats are counted on `now`.
  ChildProcess(std::vector<std::string> argv, ChildOutput output,
               ProgramLookup lookup = ProgramLookup::path_as_given,
               base::SteadyNow now = base::SteadyClock::now, ChildSetup setup = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Collects the captured output until the program has exited and the pipe holds nothing more,
  // then reaps it. End of file on the pipe is not awaited: a program may leave behind a process
  // of its own that keeps the pipe open for as long as it runs. When `limit`, counted from the
  // start, passes first, the program is killed and reaped and ProgramOverran names the command
  // and the limit. `heartbeat`, when given, is called every `heartbeat_every` while the
  // program runs. Call at most once.
  ChildResult wait(std::optional<std::chrono::milliseconds> limit, const Heartbeat& heartbeat = {},
                   std::chrono::milliseconds heartbeat_every = kHeartbeatInterval);

 private:
  void kill_and_reap() noexcept;
  // Drops what is past the setup's output limit.
  void bound_output(ChildResult& result) const;

  std::vector<std::string> argv_;
  base::SteadyNow now_;
  ChildSetup setup_;
  std::chrono::steady_clock::time_point started_;
  pid_t pid_ = -1;  // -1 once reaped
  base::UniqueFd output_;   // the agent's end of the output pipe; empty when shared or at end of file
  base::UniqueFd exit_fd_;  // readable once the program has exited; empty where the system has none
};

// Starts a program and waits for it, as ChildProcess::wait describes.
ChildResult run_program(std::vector<std::string> argv, ChildOutput output,
                        std::optional<std::chrono::milliseconds> limit,
                        ProgramLookup lookup = ProgramLookup::path_as_given, const Heartbeat& heartbeat = {},
                        base::SteadyNow now = base::SteadyClock::now, const ChildSetup& setup = {});

}  // namespace vandrel::local
