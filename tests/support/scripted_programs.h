// Programs in memory, for tests of the agent's logic: a runner that runs scripted behaviours in
// place of processes, and a server behind its control program that follows stops and starts.
//
// Every run asked for is kept as it was asked (arguments, output, limit, lookup). As the real
// runner: a program that was not scripted, or a bare name not looked for along the search path,
// cannot be started; a program whose output is shared gives the agent none; the heartbeat is
// called (once) while the program runs. One thread uses them.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "local/program_runner.h"

namespace vandrel::testing {

class Timeline;

class ScriptedPrograms : public local::ProgramRunner {
 public:
  ScriptedPrograms() = default;
  ScriptedPrograms(const ScriptedPrograms&) = delete;
  ScriptedPrograms& operator=(const ScriptedPrograms&) = delete;

  // What a scripted program does: given its arguments (argv without argv[0]), how it ends and
  // what it prints.
  using Program = std::function<local::ChildResult(const std::vector<std::string>& arguments)>;

  // The program that argv[0] names as `name` (a path, or a bare name looked up along PATH).
  void add(std::string name, Program program) { programs_[std::move(name)] = std::move(program); }
  local::ChildResult run(const local::ProgramRun& run, const local::Heartbeat& heartbeat) override;
  const std::vector<local::ProgramRun>& runs() const { return runs_; }
  // Called as each run starts, before the program's own doing.
  void at_start(std::function<void(const local::ProgramRun&)> hook) { at_start_ = std::move(hook); }

 private:
  std::function<void(const local::ProgramRun&)> at_start_;
  std::map<std::string, Program> programs_;
  std::vector<local::ProgramRun> runs_;
};

// How the server behind the scripted control program behaves. "status" prints "RUNNING" or
// "NOT RUNNING"; "stop" and "start" change a server that is running or stopped, respectively. By
// default it runs and follows every stop and start at once.
struct ServerBehaviour {
  ServerBehaviour& down() {
    running = false;
    return *this;
  }
  // That many status queries after a stop still find the server RUNNING.
  ServerBehaviour& slow_to_stop(int status_queries) {
    stop_lag = status_queries;
    return *this;
  }
  // That many status queries after a start still find the server NOT RUNNING.
  ServerBehaviour& slow_to_start(int status_queries) {
    start_lag = status_queries;
    return *this;
  }
  // Runs of `action` exit with status 1 (after they are noted).
  ServerBehaviour& failing(std::string action) {
    failing_action = std::move(action);
    return *this;
  }
  // Only the first run of `action` exits with status 1; later ones work.
  ServerBehaviour& failing_once(std::string action) {
    failing_action = std::move(action);
    fails_once = true;
    return *this;
  }
  // While `broken()` holds (a patch it cannot run on, say), "status" finds the server NOT
  // RUNNING however it was started.
  ServerBehaviour& down_while(std::function<bool()> broken_check) {
    broken = std::move(broken_check);
    return *this;
  }
  // The same while the server settings file holds `text` (see SyncRig).
  ServerBehaviour& down_while_settings_hold(std::string text) {
    broken_by_settings = std::move(text);
    return *this;
  }

  bool running = true;
  int stop_lag = 0;
  int start_lag = 0;
  std::string failing_action;
  bool fails_once = false;
  std::function<bool()> broken;
  std::string broken_by_settings;
};

// The control program of a server that behaves as `behaviour` says. Each run is noted in the
// timeline: "control <action>", or "control status: <answer>" for a status that works;
// `at_run` is called with the action of each run that works.
class ScriptedServer {
 public:
  ScriptedServer(ServerBehaviour behaviour, Timeline& timeline,
                 std::function<void(const std::string& action)> at_run = {})
      : behaviour_(std::move(behaviour)),
        state_(behaviour_.running ? State::running : State::stopped),
        timeline_(timeline),
        at_run_(std::move(at_run)) {}
  // as_program() hands out this object's address.
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  local::ChildResult run(const std::vector<std::string>& arguments);
  ScriptedPrograms::Program as_program() {
    return [this](const std::vector<std::string>& arguments) { return run(arguments); };
  }

 private:
  enum class State { running, stopping, stopped, starting };

  ServerBehaviour behaviour_;
  State state_;
  int lag_ = 0;
  bool failed_once_ = false;
  Timeline& timeline_;
  std::function<void(const std::string&)> at_run_;
};

}  // namespace vandrel::testing
