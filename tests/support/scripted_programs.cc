/*
 * Stands in for processes: a run is recorded, matched by argv[0] to a scripted function and
 * answered in the same thread. One such function can be the control program of a simulated server.
 * There a stop or a start only begins a change, and the status queries that follow count down the
 * lag and complete it, so time passes by queries and not by the clock.
 */
#include "support/scripted_programs.h"

#include <stdexcept>

#include "support/timeline.h"

namespace vandrel::testing {

local::ChildResult ScriptedPrograms::run(const local::ProgramRun& run, const local::Heartbeat& heartbeat) {
  if (run.argv.empty()) throw std::invalid_argument("no program to start");
  // Kept before the lookup, so runs() also holds the runs that could not start.
  runs_.push_back(run);
  if (at_start_) at_start_(run);
  const std::string& name = run.argv[0];
  const auto program = programs_.find(name);
  // A bare name is found only along the search path, as the real runner finds it.
  const bool findable = run.lookup == local::ProgramLookup::search_path || name.find('/') != std::string::npos;
  if (program == programs_.end() || !findable) {
    throw std::runtime_error("cannot start " + name + ": No such file or directory");
  }
  // The supervisor hears from the waiting agent once while the program runs.
  if (heartbeat) heartbeat();
  local::ChildResult result = program->second(std::vector<std::string>(run.argv.begin() + 1, run.argv.end()));
  // What a program prints to the agent's own standard output is not the agent's to read.
  if (run.output == local::ChildOutput::share) result.output.clear();
  return result;
}

local::ChildResult ScriptedServer::run(const std::vector<std::string>& arguments) {
  const std::string action = arguments.empty() ? std::string() : arguments[0];
  // A failing run leaves the state and the lag as they were and does not reach at_run_.
  if (action == behaviour_.failing_action && !(behaviour_.fails_once && failed_once_)) {
    failed_once_ = true;
    timeline_.add("control " + action);
    return local::ChildResult{local::ChildExit{false, 1}, ""};
  }
  std::string output;
  if (action == "status") {
    bool running = true;
    switch (state_) {
      case State::stopping:
        // With a stop lag of 2, two queries answer RUNNING, and the third answers NOT RUNNING and
        // settles the state.
        running = lag_ > 0;
        if (lag_ > 0) {
          --lag_;
        } else {
          state_ = State::stopped;
        }
        break;
      case State::starting:
        running = lag_ == 0;
        if (lag_ > 0) {
          --lag_;
        } else {
          state_ = State::running;
        }
        break;
      case State::stopped:
        running = false;
        break;
      case State::running:
        break;
    }
    // Changes the answer alone: the state has already moved on, so a started server answers
    // RUNNING again once the check no longer holds.
    if (behaviour_.broken && behaviour_.broken()) running = false;
    const std::string answer = running ? "RUNNING" : "NOT RUNNING";
    timeline_.add("control status: " + answer);
    output = "tarvex server is " + answer + "\n";
  } else if (action == "stop") {
    timeline_.add("control stop");
    // A second stop while stopping does not begin the lag again.
    if (state_ == State::running || state_ == State::starting) {
      state_ = State::stopping;
      lag_ = behaviour_.stop_lag;
    }
  } else if (action == "start") {
    timeline_.add("control start");
    if (state_ == State::stopped || state_ == State::stopping) {
      state_ = State::starting;
      lag_ = behaviour_.start_lag;
    }
  } else {
    timeline_.add("control " + action);
  }
  if (at_run_) at_run_(action);
  return local::ChildResult{local::ChildExit{}, output};
}

}  // namespace vandrel::testing
