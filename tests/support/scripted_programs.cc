#include "support/scripted_programs.h"

#include <stdexcept>

#include "support/timeline.h"

namespace vandrel::testing {

local::ChildResult ScriptedPrograms::run(const local::ProgramRun& run, const local::Heartbeat&) {
  runs_.push_back(run);
  const auto program = programs_.find(run.argv.at(0));
  if (program == programs_.end()) {
    throw std::runtime_error("cannot start " + run.argv[0] + ": No such file or directory");
  }
  return program->second(std::vector<std::string>(run.argv.begin() + 1, run.argv.end()));
}

local::ChildResult ScriptedServer::run(const std::vector<std::string>& arguments) {
  const std::string action = arguments.empty() ? std::string() : arguments[0];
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
    const std::string answer = running ? "RUNNING" : "NOT RUNNING";
    timeline_.add("control status: " + answer);
    output = "tarvex server is " + answer + "\n";
  } else if (action == "stop") {
    timeline_.add("control stop");
    if (state_ == State::running || state_ == State::starting) {
      state_ = State::stopping;
      lag_ = behaviour_.stop_lag;
    }
  } else if (action == "start") {
    timeline_.add("control start");
    if (at_start_) at_start_();
    if (state_ == State::stopped || state_ == State::stopping) {
      state_ = State::starting;
      lag_ = behaviour_.start_lag;
    }
  } else {
    timeline_.add("control " + action);
  }
  return local::ChildResult{local::ChildExit{}, output};
}

}  // namespace vandrel::testing
