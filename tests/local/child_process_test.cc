#include "local/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace vandrel::local {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr std::chrono::milliseconds kTestLimit = 10s;  // far beyond any case here; ends a hang

ChildResult run_shell(const std::string& code, ChildOutput output = ChildOutput::capture) {
  return run_program({"/bin/sh", "-c", code}, output, kTestLimit);
}

std::string start_failure(std::vector<std::string> argv, ProgramLookup lookup) {
  try {
    run_program(std::move(argv), ChildOutput::capture, kTestLimit, lookup);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(started)";
}

// True once `pid` names no process at all: a child that was killed but not reaped would remain
// as a zombie and still be found.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(ChildProcessTest, CapturesOutputAndHowTheProgramEnded) {
  struct Case {
    const char* code;
    std::string output;
    ChildExit exit;
    const char* described;
  };
  const Case cases[] = {
      {"printf 'a\\nb'", "a\nb", {false, 0}, "exit status 0"},
      {"printf 'half'; exit 3", "half", {false, 3}, "exit status 3"},
      {"printf 'before'; kill -9 $$", "before", {true, SIGKILL}, "killed by signal 9 (Killed)"},
      {"kill -TERM $$", "", {true, SIGTERM}, "killed by signal 15 (Terminated)"},
      {":", "", {false, 0}, "exit status 0"},
  };
  for (const auto& c : cases) {
    const ChildResult result = run_shell(c.code);
    EXPECT_EQ(result.output, c.output) << c.code;
    EXPECT_EQ(result.exit.signalled, c.exit.signalled) << c.code;
    EXPECT_EQ(result.exit.code, c.exit.code) << c.code;
    EXPECT_EQ(result.exit.succeeded(), !c.exit.signalled && c.exit.code == 0) << c.code;
    EXPECT_EQ(result.exit.describe(), c.described) << c.code;
  }
}

TEST(ChildProcessTest, OutputLargerThanThePipeBufferArrivesWhole) {
  const ChildResult result = run_shell("head -c 300000 /dev/zero | tr '\\0' x; printf end");
  ASSERT_EQ(result.output.size(), 300003u);
  EXPECT_EQ(result.output.find_first_not_of('x'), 300000u);
  EXPECT_EQ(result.output.substr(300000), "end");
}

TEST(ChildProcessTest, ProgramThatCannotBeStartedFails) {
  TempDir dir;
  const auto missing = dir.path() / "missing";
  const auto not_executable = dir.path() / "plain";
  write_file(not_executable, "#!/bin/sh\necho hi\n");

  EXPECT_EQ(start_failure({missing.string()}, ProgramLookup::path_as_given),
            "cannot start " + missing.string() + ": No such file or directory");
  EXPECT_EQ(start_failure({not_executable.string()}, ProgramLookup::path_as_given),
            "cannot start " + not_executable.string() + ": Permission denied");
  EXPECT_EQ(start_failure({dir.path().string()}, ProgramLookup::path_as_given),
            "cannot start " + dir.path().string() + ": Permission denied");
  EXPECT_EQ(start_failure({"vandrel-no-such-program"}, ProgramLookup::search_path),
            "cannot start vandrel-no-such-program: No such file or directory");
}

TEST(ChildProcessTest, BareNameIsLookedUpInThePathOnlyWhenAsked) {
  const ChildResult found = run_program({"sh", "-c", "printf found"}, ChildOutput::capture,
                                        kTestLimit, ProgramLookup::search_path);
  EXPECT_EQ(found.output, "found");
  EXPECT_EQ(start_failure({"sh", "-c", ":"}, ProgramLookup::path_as_given),
            "cannot start sh: No such file or directory");
}

TEST(ChildProcessTest, ChildSharesTheAgentsEnvironmentAndWorkingDirectory) {
  ASSERT_EQ(::setenv("VANDREL_CHILD_TEST", "passed on", 1), 0);
  const ChildResult result = run_shell("printf '%s|' \"$VANDREL_CHILD_TEST\"; pwd");
  ::unsetenv("VANDREL_CHILD_TEST");
  EXPECT_EQ(result.output, "passed on|" + std::filesystem::current_path().string() + "\n");
}

// Points the process's standard output at a file for as long as it lives.
class StdoutToFile {
 public:
  explicit StdoutToFile(const std::filesystem::path& file)
      : saved_(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0)) {
    std::cout.flush();
    std::fflush(stdout);
    const base::UniqueFd target(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_TRUE(saved_ && target);
    ::dup2(target.get(), STDOUT_FILENO);
  }
  ~StdoutToFile() { ::dup2(saved_.get(), STDOUT_FILENO); }
  StdoutToFile(const StdoutToFile&) = delete;
  StdoutToFile& operator=(const StdoutToFile&) = delete;

 private:
  base::UniqueFd saved_;
};

TEST(ChildProcessTest, SharedOutputGoesToTheAgentsStandardOutput) {
  TempDir dir;
  const auto file = dir.path() / "stdout";
  ChildResult result;
  {
    const StdoutToFile redirect(file);
    result = run_shell("echo shared", ChildOutput::share);
  }
  EXPECT_TRUE(result.exit.succeeded());
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(read_file(file), "shared\n");
}

TEST(ChildProcessTest, ChildInheritsNoDescriptorBeyondTheStandardThree) {
  TempDir dir;
  const base::UniqueFd close_on_exec(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const base::UniqueFd inheritable(::open("/dev/null", O_RDONLY));  // a descriptor opened carelessly
  ASSERT_TRUE(close_on_exec && inheritable);

  // ls lists the descriptors of the shell, which holds no other while ls runs; listing
  // /proc/self/fd would add the one ls opens for reading the folder.
  const ChildResult result = run_shell("ls /proc/$$/fd; readlink /proc/$$/fd/1 | cut -c1-5");
  EXPECT_EQ(result.output, "0\n1\n2\npipe:\n");
}

// Blocks SIGUSR1 and ignores SIGPIPE and SIGINT in the test process while it lives.
class DisturbedSignals {
 public:
  DisturbedSignals() {
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::sigprocmask(SIG_BLOCK, &usr1, &saved_mask_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &saved_pipe_);
    ::sigaction(SIGINT, &ignore, &saved_int_);
  }
  ~DisturbedSignals() {
    ::sigaction(SIGINT, &saved_int_, nullptr);
    ::sigaction(SIGPIPE, &saved_pipe_, nullptr);
    ::sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
  }
  DisturbedSignals(const DisturbedSignals&) = delete;
  DisturbedSignals& operator=(const DisturbedSignals&) = delete;

 private:
  sigset_t saved_mask_{};
  struct sigaction saved_pipe_ {};
  struct sigaction saved_int_ {};
};

TEST(ChildProcessTest, ChildStartsWithDefaultSignalsAndNoneBlocked) {
  ChildResult result;
  {
    const DisturbedSignals disturbed;
    // grep itself, with no shell between: a shell may set up signals of its own on starting.
    result = run_program({"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"}, ChildOutput::capture,
                         kTestLimit, ProgramLookup::search_path);
  }
  EXPECT_EQ(result.output, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

// Kills, when it goes, the process whose id the shell wrote into `file`.
class KillRecordedProcess {
 public:
  explicit KillRecordedProcess(std::filesystem::path file) : file_(std::move(file)) {}
  ~KillRecordedProcess() {
    if (!std::filesystem::exists(file_)) return;
    const long pid = std::strtol(read_file(file_).c_str(), nullptr, 10);
    if (pid > 1) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  KillRecordedProcess(const KillRecordedProcess&) = delete;
  KillRecordedProcess& operator=(const KillRecordedProcess&) = delete;

 private:
  std::filesystem::path file_;
};

TEST(ChildProcessTest, ProcessLeftBehindHoldingThePipeDoesNotHoldTheWait) {
  TempDir dir;
  const auto pid_file = dir.path() / "background";
  const KillRecordedProcess cleanup(pid_file);

  const ChildResult result =
      run_shell("sleep 30 & echo $! > '" + pid_file.string() + "'; echo ok");
  EXPECT_EQ(result.output, "ok\n");
  EXPECT_TRUE(result.exit.succeeded());
  // The wait ended while the process left behind, which holds the pipe, still runs.
  const pid_t background = std::stoi(read_file(pid_file));
  EXPECT_EQ(::kill(background, 0), 0);
}

// Counted on a clock that moves a third of the limit at each look: the wait waits once for what
// is left, and the program, which would sleep for half a minute, is killed and reaped as soon as
// the limit has passed.
TEST(ChildProcessTest, ProgramOverItsTimeLimitIsKilledAndReaped) {
  for (const ChildOutput output : {ChildOutput::capture, ChildOutput::share}) {
    testing::TickingClock clock(100ms);
    ChildProcess child({"/bin/sh", "-c", "exec sleep 30"}, output, ProgramLookup::path_as_given,
                       clock.as_steady_now());
    const pid_t pid = child.pid();
    try {
      child.wait(300ms);
      ADD_FAILURE() << "no time limit";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "/bin/sh -c exec sleep 30 did not finish within 300 ms and was killed");
    }
    EXPECT_TRUE(gone(pid));
  }
}

// A supervisor hears from the waiting agent however long the program takes.
TEST(ChildProcessTest, AWaitBeatsItsHeartWhileTheProgramRuns) {
  for (const ChildOutput output : {ChildOutput::capture, ChildOutput::share}) {
    ChildProcess child({"/bin/sh", "-c", "exec sleep 0.55"}, output);
    int beats = 0;
    const ChildResult result = child.wait(std::nullopt, [&beats] { ++beats; }, 100ms);
    EXPECT_TRUE(result.exit.succeeded());
    EXPECT_GE(beats, 2);
  }
}

TEST(ChildProcessTest, ChildStillRunningWhenItsOwnerGoesIsKilledAndReaped) {
  pid_t pid = -1;
  {
    const ChildProcess child({"/bin/sleep", "30"}, ChildOutput::capture);
    pid = child.pid();
    ASSERT_FALSE(gone(pid));
  }
  EXPECT_TRUE(gone(pid));
}

// The setup a program that the operator supplies runs with: a working folder, a variable of its
// own, nothing to read, bounded output, and a group of its own that goes whole at its time limit.
TEST(ChildProcessTest, ASetupGivesTheFolderTheVariableNoInputBoundedOutputAndAGroupKilledWhole) {
  TempDir dir;
  ChildSetup setup;
  setup.working_folder = dir.path().string();
  setup.environment = {"VANDREL_PATCH_TIME=1800000000", "HOME=/nowhere"};
  setup.input_from_null = true;
  setup.own_process_group = true;
  setup.output_limit = 64;
  const ChildResult seen = run_program(
      {"/bin/sh", "-c", "pwd; echo \"$VANDREL_PATCH_TIME $HOME\"; cat; echo end; [ \"$(ps -o pgid= $$)\" -eq $$ ] && echo leader"},
      ChildOutput::capture, kTestLimit, ProgramLookup::path_as_given, {}, base::SteadyClock::now, setup);
  EXPECT_EQ(seen.output, dir.path().string() + "\n1800000000 /nowhere\nend\nleader\n");
  EXPECT_FALSE(seen.output_cut);

  const ChildResult loud = run_program({"/bin/sh", "-c", "head -c 10000000 /dev/zero; exit 4"}, ChildOutput::capture,
                                       kTestLimit, ProgramLookup::path_as_given, {},
                                       base::SteadyClock::now, setup);
  EXPECT_EQ(loud.output, std::string(64, '\0'));
  EXPECT_TRUE(loud.output_cut);
  EXPECT_EQ(loud.exit.code, 4);

  // Past its limit, what the program started goes with it.
  const std::filesystem::path pid_file = dir.path() / "grandchild";
  EXPECT_THROW(run_program({"/bin/sh", "-c", "sleep 100 & echo $! > " + pid_file.string() + "; sleep 100"},
                           ChildOutput::capture, 300ms, ProgramLookup::path_as_given, {},
                           base::SteadyClock::now, setup),
               std::runtime_error);
  const pid_t grandchild = std::stoi(read_file(pid_file));
  // Killed: gone, or a zombie waiting for whoever adopted it to reap it.
  const auto ended = [grandchild] {
    if (gone(grandchild)) return true;
    const std::string stat = read_file("/proc/" + std::to_string(grandchild) + "/stat");
    const std::size_t after_name = stat.rfind(')');
    return after_name != std::string::npos && stat.substr(after_name + 2, 1) == "Z";
  };
  for (int i = 0; i < 100 && !ended(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended());
}

}  // namespace
}  // namespace vandrel::local
