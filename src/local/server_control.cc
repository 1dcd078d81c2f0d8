#include "local/server_control.h"

#include <stdexcept>
#include <utility>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "local/child_process.h"

namespace vandrel::local {

std::string run_control_program(const std::filesystem::path& program, std::string_view action,
                                std::chrono::milliseconds limit, const std::function<void()>& heartbeat) {
  ChildResult result = run_program({program.string(), std::string(action)}, ChildOutput::capture, limit,
                                   ProgramLookup::path_as_given, heartbeat);
  const std::string command = program.string() + " " + std::string(action);
  // The exit status decides before the output does: a failed "status" that prints NOT RUNNING
  // must not pass for a stopped server.
  if (!result.exit.succeeded()) {
    throw std::runtime_error(command + " failed: " + result.exit.describe());
  }
  if (!base::is_valid_utf8(result.output)) {
    throw std::runtime_error(command + " failed: output is not valid UTF-8");
  }
  return std::move(result.output);
}

ServerStatus status_from_output(std::string_view output) {
  return output.find("NOT RUNNING") != std::string_view::npos ? ServerStatus::not_running
                                                              : ServerStatus::running;
}

ServerStatus ControlProgram::status() {
  return status_from_output(run_control_program(program_, "status", limit_));
}

void ControlProgram::start() { run_control_program(program_, "start", limit_); }

void ControlProgram::stop() { run_control_program(program_, "stop", limit_); }

void restart_after_sync(ServerControl& control, const ControlSleep& sleep) {
  if (control.status() == ServerStatus::not_running) {
    control.start();
    return;
  }
  control.stop();
  while (control.status() == ServerStatus::running) sleep(kControlWaitStep);
  control.start();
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
    if (control.status() == ServerStatus::running) control.stop();
  }
}

}  // namespace vandrel::local
