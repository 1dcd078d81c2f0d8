#include "local/server_control.h"

#include <stdexcept>
#include <utility>
#include <string>
#include <vector>

#include "base/utf8.h"

namespace vandrel::local {

std::string run_control_program(ProgramRunner& runner, const std::filesystem::path& program,
                                std::string_view action, std::chrono::milliseconds limit, const Heartbeat& heartbeat) {
  ChildResult result = runner.run(
      ProgramRun{{program.string(), std::string(action)}, ChildOutput::capture, limit, ProgramLookup::path_as_given},
      heartbeat);
  const std::string command = program.string() + " " + std::string(action);
  // The exit status decides before the output does: a failed "status" that prints NOT RUNNING
  // must not pass for a stopped server.
  if (!result.exit.succeeded()) {
    throw std::runtime_error(command + " failed: " + result.exit.describe());
  }
  if (!base::is_valid_utf8(result.output)) {
    throw std::runtime_error(command + " failed: output is not valid UTF-8");
  }
  // Without std::move the output would be copied, since it is a member and not a whole local.
  return std::move(result.output);
}

ServerStatus status_from_output(std::string_view output) {
  return output.find("NOT RUNNING") != std::string_view::npos ? ServerStatus::not_running
                                                              : ServerStatus::running;
}

std::string ControlProgram::run(std::string_view action) {
  // The service manager hears from the caller before and after each run too, not only while a
  // run lasts ten seconds: a script and runs of a few seconds each must not add up to a silence.
  if (heartbeat_) heartbeat_();
  std::string output = run_control_program(*runner_, program_, action, limit_, heartbeat_);
  if (heartbeat_) heartbeat_();
  return output;
}

ServerStatus ControlProgram::status() { return status_from_output(run("status")); }

void ControlProgram::start() { run("start"); }

void ControlProgram::stop() { run("stop"); }

void restart_after_sync(ServerControl& control, const ControlSleep& sleep) {
  if (control.status() == ServerStatus::not_running) {
    control.start();
    return;
  }
  control.stop();
  while (control.status() == ServerStatus::running) sleep(kControlWaitStep);
  control.start();
  // If the status reads not running twice and then running, the server gets three starts and two
  // pauses in all.
  while (control.status() == ServerStatus::not_running) {
    sleep(kControlWaitStep);
    control.start();
  }
}

void start_unless_running(ServerControl& control) {
  if (control.status() == ServerStatus::not_running) control.start();
}

void stop_for_patch(ServerControl& control, const ControlSleep& sleep) {
  control.stop();
  while (control.status() == ServerStatus::running) {
    sleep(kControlWaitStep);
    // Asks again after the pause, so that a server that went down meanwhile gets no further stop.
    if (control.status() == ServerStatus::running) control.stop();
  }
}

}  // namespace vandrel::local
