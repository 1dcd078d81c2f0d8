#include "local/server_control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_clock.h"
#include "support/fake_control_program.h"
#include "support/temp_dir.h"

namespace vandrel::local {
namespace {

using namespace std::chrono_literals;
using Events = std::vector<std::string>;
using testing::FakeControlProgram;
using testing::TempDir;

constexpr auto R = ServerStatus::running;
constexpr auto N = ServerStatus::not_running;

// A server that answers status queries from a script and records every run and every wait in
// one list. When the script runs out, the next query fails, which bounds endless sequences.
class ScriptedServer : public ServerControl {
 public:
  // `failing_run` counts runs from 1; that run fails instead of doing its work (0: none does).
  ScriptedServer(std::deque<ServerStatus> answers, std::size_t failing_run)
      : answers_(std::move(answers)), failing_run_(failing_run) {}

  ServerStatus status() override {
    enter("status");
    if (answers_.empty()) {
      events_.back() += " (script ended)";
      throw std::runtime_error("script ended");
    }
    const ServerStatus answer = answers_.front();
    answers_.pop_front();
    events_.back() += answer == R ? " (RUNNING)" : " (NOT RUNNING)";
    return answer;
  }
  void start() override { enter("start"); }
  void stop() override { enter("stop"); }

  ControlSleep sleep() {
    return [this](std::chrono::seconds d) { events_.push_back("wait " + std::to_string(d.count()) + " s"); };
  }
  const Events& events() const { return events_; }

 private:
  void enter(const std::string& run) {
    events_.push_back(run);
    if (++runs_ == failing_run_) {
      events_.back() += " (fails)";
      throw std::runtime_error(run + " failed");
    }
  }

  std::deque<ServerStatus> answers_;
  std::size_t failing_run_;
  std::size_t runs_ = 0;
  Events events_;
};

using Sequence = void (*)(ServerControl&, const ControlSleep&);

struct SequenceCase {
  const char* name;
  Sequence sequence;
  std::deque<ServerStatus> answers;
  std::size_t failing_run;
  Events expected;
};

// Plays one case; whether the sequence ended by a failure shows in the events.
Events play(const SequenceCase& c) {
  ScriptedServer server(c.answers, c.failing_run);
  try {
    c.sequence(server, server.sleep());
  } catch (const std::runtime_error&) {
    // the last event says which run failed
  }
  return server.events();
}

TEST(ServerControlSequenceTest, TypicalServersGiveTheseRunsAndWaits) {
  const SequenceCase cases[] = {
      {"restart: not running at the start", restart_after_sync, {N}, 0,
       {"status (NOT RUNNING)", "start"}},
      {"restart: stops and starts at once", restart_after_sync, {R, N, R}, 0,
       {"status (RUNNING)", "stop", "status (NOT RUNNING)", "start", "status (RUNNING)"}},
      {"restart: slow to stop", restart_after_sync, {R, R, N, R}, 0,
       {"status (RUNNING)", "stop", "status (RUNNING)", "wait 10 s", "status (NOT RUNNING)", "start",
        "status (RUNNING)"}},
      {"restart: stops at once, slow to start", restart_after_sync, {R, N, N, R}, 0,
       {"status (RUNNING)", "stop", "status (NOT RUNNING)", "start", "status (NOT RUNNING)",
        "wait 10 s", "start", "status (RUNNING)"}},
      {"stop: stops at once, or was not running", stop_for_patch, {N}, 0,
       {"stop", "status (NOT RUNNING)"}},
      {"stop: stops during the first wait", stop_for_patch, {R, N, N}, 0,
       {"stop", "status (RUNNING)", "wait 10 s", "status (NOT RUNNING)", "status (NOT RUNNING)"}},
      {"stop: stops only after a second stop", stop_for_patch, {R, R, N}, 0,
       {"stop", "status (RUNNING)", "wait 10 s", "status (RUNNING)", "stop", "status (NOT RUNNING)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(play(c), c.expected) << c.name;
}

TEST(ServerControlSequenceTest, ServerThatNeverGetsThereIsCheckedEveryTenSecondsWithoutEnd) {
  const SequenceCase cases[] = {
      {"restart: keeps running after stop, which is not repeated", restart_after_sync,
       {R, R, R, R}, 0,
       {"status (RUNNING)", "stop", "status (RUNNING)", "wait 10 s", "status (RUNNING)", "wait 10 s",
        "status (RUNNING)", "wait 10 s", "status (script ended)"}},
      {"restart: does not come up, started again each turn", restart_after_sync, {R, N, N, N, N}, 0,
       {"status (RUNNING)", "stop", "status (NOT RUNNING)", "start", "status (NOT RUNNING)",
        "wait 10 s", "start", "status (NOT RUNNING)", "wait 10 s", "start", "status (NOT RUNNING)",
        "wait 10 s", "start", "status (script ended)"}},
      {"stop: keeps running, stopped again each turn", stop_for_patch, {R, R, R, R, R}, 0,
       {"stop", "status (RUNNING)", "wait 10 s", "status (RUNNING)", "stop", "status (RUNNING)",
        "wait 10 s", "status (RUNNING)", "stop", "status (RUNNING)", "wait 10 s",
        "status (script ended)"}},
      {"stop: reports NOT RUNNING only once in a turn, which does not end it", stop_for_patch,
       {R, N, R, R, N}, 0,
       {"stop", "status (RUNNING)", "wait 10 s", "status (NOT RUNNING)", "status (RUNNING)",
        "wait 10 s", "status (RUNNING)", "stop", "status (NOT RUNNING)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(play(c), c.expected) << c.name;
}

TEST(ServerControlSequenceTest, FailedRunEndsTheSequenceThere) {
  const SequenceCase cases[] = {
      {"restart: first query", restart_after_sync, {R}, 1, {"status (fails)"}},
      {"restart: start of a stopped server", restart_after_sync, {N}, 2,
       {"status (NOT RUNNING)", "start (fails)"}},
      {"restart: stop", restart_after_sync, {R, N, R}, 2, {"status (RUNNING)", "stop (fails)"}},
      {"restart: query while waiting for the stop", restart_after_sync, {R, R, N}, 4,
       {"status (RUNNING)", "stop", "status (RUNNING)", "wait 10 s", "status (fails)"}},
      {"restart: start after the stop", restart_after_sync, {R, N, R}, 4,
       {"status (RUNNING)", "stop", "status (NOT RUNNING)", "start (fails)"}},
      {"restart: repeated start", restart_after_sync, {R, N, N, R}, 6,
       {"status (RUNNING)", "stop", "status (NOT RUNNING)", "start", "status (NOT RUNNING)",
        "wait 10 s", "start (fails)"}},
      {"stop: first stop", stop_for_patch, {N}, 1, {"stop (fails)"}},
      {"stop: second query of a turn", stop_for_patch, {R, R, N}, 3,
       {"stop", "status (RUNNING)", "wait 10 s", "status (fails)"}},
      {"stop: second stop", stop_for_patch, {R, R, N}, 4,
       {"stop", "status (RUNNING)", "wait 10 s", "status (RUNNING)", "stop (fails)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(play(c), c.expected) << c.name;
}

// The real control program, played by a shell script.
class ControlProgramTest : public ::testing::Test {
 protected:
  static std::string failure_of(const std::function<void()>& run) {
    try {
      run();
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "(no failure)";
  }
  std::string failure(std::string_view action, std::chrono::milliseconds limit = 10s) {
    return failure_of([&] { run_control_program(runner_, program_.path(), action, limit); });
  }
  std::string path() const { return program_.path().string(); }

  ControlProgram control() { return ControlProgram(std::make_shared<ChildProcessRunner>(), program_.path()); }

  ChildProcessRunner runner_;
  TempDir dir_;
  FakeControlProgram program_{dir_.path()};
};

TEST_F(ControlProgramTest, StatusComesFromTheOutputAlone) {
  struct Case {
    const char* body;
    ServerStatus expected;
  };
  const Case cases[] = {
      {"printf 'tarvex server\\nstate: NOT RUNNING since 10:02\\n'", N},
      {"printf 'NOT RUNNING'", N},
      {"echo 'server not running'", R},
      {"echo 'Not Running'", R},
      {"echo 'NOT  RUNNING'", R},
      {"echo 'RUNNING'", R},
      {":", R},
      {"echo NOT RUNNING >&2", R},
  };
  for (const auto& c : cases) {
    program_.script(c.body);
    EXPECT_EQ(control().status(), c.expected) << c.body;
  }
}

TEST_F(ControlProgramTest, ProgramGetsExactlyTheActionAsItsOneArgument) {
  // Each run adds its number of arguments to "counts".
  program_.script("echo \"$#\" >> \"$dir/counts\"");
  run_control_program(runner_, program_.path(), "two words");
  ControlProgram sequence = control();
  sequence.status();
  sequence.start();
  sequence.stop();
  EXPECT_EQ(program_.runs(), (Events{"two words", "status", "start", "stop"}));
  EXPECT_EQ(testing::read_file(dir_.path() / "counts"), "1\n1\n1\n1\n");
}

TEST_F(ControlProgramTest, OutputOfOtherActionsIsReturnedAsText) {
  program_.script("printf 'starting \\303\\251\\n'");
  EXPECT_EQ(run_control_program(runner_, program_.path(), "start"), "starting \xC3\xA9\n");
}

TEST_F(ControlProgramTest, FailureNamesPathActionAndCause) {
  struct Case {
    const char* body;
    const char* action;
    std::string expected;
  };
  const Case cases[] = {
      {"echo NOT RUNNING; exit 3", "status", path() + " status failed: exit status 3"},
      {"exit 1", "stop", path() + " stop failed: exit status 1"},
      {"printf 'NOT RUNNING'; kill -9 $$", "status", path() + " status failed: killed by signal 9 (Killed)"},
      {"printf 'started \\377\\n'", "start", path() + " start failed: output is not valid UTF-8"},
      {"printf '\\355\\240\\200'", "stop", path() + " stop failed: output is not valid UTF-8"},
      {"printf '\\377'; exit 2", "status", path() + " status failed: exit status 2"},
  };
  for (const auto& c : cases) {
    program_.script(c.body);
    EXPECT_EQ(failure(c.action), c.expected) << c.body;
  }
}

TEST_F(ControlProgramTest, ProgramThatCannotBeStartedFails) {
  const std::filesystem::path missing = dir_.path() / "no_such_program";
  EXPECT_EQ(failure_of([&] { ControlProgram(std::make_shared<ChildProcessRunner>(), missing).status(); }),
            "cannot start " + missing.string() + ": No such file or directory");

  std::filesystem::permissions(program_.path(), std::filesystem::perms::owner_read |
                                                    std::filesystem::perms::owner_write);
  EXPECT_EQ(failure("stop"), "cannot start " + path() + ": Permission denied");
  EXPECT_TRUE(program_.runs().empty());
}

TEST_F(ControlProgramTest, RunOverItsTimeLimitIsKilledAndFails) {
  program_.script("exec sleep 30");
  // A clock that moves a third of the limit at each look.
  testing::TickingClock clock(100ms);
  ChildProcessRunner runner(clock.as_steady_now());
  EXPECT_EQ(failure_of([&] { run_control_program(runner, program_.path(), "status", 300ms); }),
            path() + " status did not finish within 300 ms and was killed");
}

TEST_F(ControlProgramTest, SequencesDriveTheProgram) {
  // The fake's own server, whose state is a file: present while it runs.
  ControlProgram control = this->control();
  std::vector<std::chrono::seconds> waits;
  const ControlSleep sleep = [&waits](std::chrono::seconds d) { waits.push_back(d); };

  control.start();
  restart_after_sync(control, sleep);
  stop_for_patch(control, sleep);
  EXPECT_EQ(program_.runs(), (Events{"start", "status", "stop", "status", "start", "status", "stop", "status"}));
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(control.status(), N);
}

}  // namespace
}  // namespace vandrel::local
