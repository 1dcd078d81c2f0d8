// The Tarvex server's control program and the two fixed sequences that stop and start the server.
//
// The control program runs with exactly one argument, the action, and counts as failed when it
// cannot be started (std::runtime_error naming its path), or when it exits with a non-zero
// status, is ended by a signal, overruns its time limit or prints anything but UTF-8
// (std::runtime_error naming its path, the action and the cause).
// The sequences run on the caller's thread, wait only through the sleep they are given, have no
// limit on their turns, and end at the first failure, which they pass on.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "local/program_runner.h"

namespace vandrel::local {

enum class ServerStatus { running, not_running };

// How long one run of the control program may take before it is killed and counts as failed.
inline constexpr std::chrono::milliseconds kControlProgramTimeLimit = std::chrono::minutes(10);
// The pause between two checks of the server status in both sequences.
inline constexpr std::chrono::seconds kControlWaitStep{10};

// Runs `program action` through `runner` and returns its standard output, checked to be UTF-8.
// `heartbeat`, when given, is called at least every ten seconds while the program runs.
std::string run_control_program(ProgramRunner& runner, const std::filesystem::path& program,
                                std::string_view action, std::chrono::milliseconds limit = kControlProgramTimeLimit,
                                const Heartbeat& heartbeat = {});

// NOT RUNNING when the output of "status" holds "NOT RUNNING" anywhere, in upper case as written;
// RUNNING otherwise, an empty output included.
ServerStatus status_from_output(std::string_view output);

// The three runs the sequences are made of. Abstract so that the sequences can be driven by a
// scripted server in tests as well as by the control program.
class ServerControl {
 public:
  virtual ~ServerControl() = default;
  virtual ServerStatus status() = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
};

// ServerControl through the control program at a given path, each run through `runner` within
// `limit`, calling `heartbeat` while it goes on.
class ControlProgram : public ServerControl {
 public:
  ControlProgram(std::shared_ptr<ProgramRunner> runner, std::filesystem::path program,
                 std::chrono::milliseconds limit = kControlProgramTimeLimit, Heartbeat heartbeat = {})
      : runner_(std::move(runner)), program_(std::move(program)), limit_(limit), heartbeat_(std::move(heartbeat)) {}

  // Runs the program with `action` and returns its output.
  std::string run(std::string_view action);
  ServerStatus status() override;
  void start() override;
  void stop() override;

 private:
  std::shared_ptr<ProgramRunner> runner_;
  std::filesystem::path program_;
  std::chrono::milliseconds limit_;
  Heartbeat heartbeat_;
};

using ControlSleep = std::function<void(std::chrono::seconds)>;

// After the model sync: a server that is down is started once, unconfirmed; a running one is
// stopped once, awaited until it reports NOT RUNNING, then started until it reports RUNNING.
void restart_after_sync(ServerControl& control, const ControlSleep& sleep);

// A server that a patch left stopped: one status query, and one "start" when it is not running.
// No query confirms the start.
void start_unless_running(ServerControl& control);

// Before a patch: stops the server and returns once it reports NOT RUNNING, stopping it again
// in every turn that still finds it running.
void stop_for_patch(ServerControl& control, const ControlSleep& sleep);

}  // namespace vandrel::local
