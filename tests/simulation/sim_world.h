// The world one simulated agent lives in: a clock that only sleeps and steps move, a vandrel in
// memory that serves one patch time or several in turn, a server behind its control program, the
// one-shot script's interpreter, and a watch over every file-system call the agent makes (see
// fault_shim.h) that fails some as a sick host would, lets an operator act between two of them,
// and ends the agent's process at one of them.
//
// The end of a process is the loss of it, as after SIGKILL: from the call at which it is ended,
// nothing more the agent does reaches the disk, the vandrel or a program, and the next wait, run
// or exchange throws SimulatedKill (which no handler of the agent's catches), so that the agent
// object unwinds without touching anything. A new agent object then starts on what is on disk.
// Everything runs on one thread, in an order fixed by the trial's seed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "link/connector.h"
#include "local/program_runner.h"
#include "simulation/fault_shim.h"

namespace vandrel::testing::sim {

using TimePoint = std::chrono::system_clock::time_point;
using Duration = std::chrono::system_clock::duration;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The loss of the agent's process. Not a std::exception: no handler of the agent's takes it.
struct SimulatedKill {};
// The trial has seen enough; thrown from a wait.
struct TrialOver {};

// Wall time moves with every wait and jumps at a step; monotonic time moves only with the waits.
class SimClock {
 public:
  explicit SimClock(TimePoint start) : wall_(start) {}
  TimePoint wall() const { return wall_; }
  std::chrono::steady_clock::time_point steady() const { return steady_; }
  // Time as the trial counts it: the waits since its start.
  Duration elapsed() const { return elapsed_; }
  void pass(Duration d) {
    wall_ += d;
    steady_ += d;
    elapsed_ += d;
  }
  void step_wall(Duration d) { wall_ += d; }

 private:
  TimePoint wall_;
  std::chrono::steady_clock::time_point steady_{std::chrono::hours(1000)};
  Duration elapsed_{};
};

class World;

// One patch as the vandrel serves it.
struct Offer {
  std::string time;                  // reported by the polls
  std::vector<std::string> records;  // file record payloads, in order
  std::string completion;            // the payload of its "put_file_done"
};

// The vandrel: answers discovery with itself, the model sets as empty, each poll with the time of
// the next offer in turn, and a fetch with the offer the last poll showed.
class SimVandrel : public link::Connector {
 public:
  explicit SimVandrel(World& world) : world_(world) {}
  std::unique_ptr<link::Link> open(std::string_view host, const link::Value& port,
                                   const link::Heartbeat& heartbeat) override;

  std::vector<Offer> offers;
  // The requests (counted over the trial, from 1) after which the connection ends instead of
  // answering.
  std::set<int> drops;
  // Openings fail until this much trial time has passed (the vandrel is away).
  Duration away_until{};

  // What the trial counts.
  int requests = 0;
  int fetches_begun = 0;     // patches requested (the first file of each)
  int fetches_ended = 0;     // "put_file_done" of a patch sent
  int openings = 0;
  std::vector<Duration> fetch_times;  // trial time of each fetch begun

  // A poll: the offer it shows.
  const Offer& poll();
  // A fetch begins: the offer the last poll showed.
  const Offer& begin_fetch();

 private:
  World& world_;
  std::size_t next_offer_ = 0;
  std::size_t shown_ = 0;
};

// How the server behaves on the files it is started on.
struct ServerPlan {
  // Steps of ten seconds after a start that still find it NOT RUNNING, on the files of each offer
  // and on the old ones; a negative number: it never comes up on them.
  std::vector<int> lag_on_offer;
  int lag_on_old = 0;
  std::vector<bool> start_fails_on_offer;
  // Status queries (counted over the trial, from 1) that fail (exit status 1).
  std::set<int> failing_status;
};

// What the one-shot script does when its interpreter runs it.
enum class ScriptPlan { works, fails, hangs, kills_agent, removes_a_target };

// What the operator's health check does, when the trial has one: passes on every tree, fails or
// hangs (past its 30 s) on a patch's files and passes on the old ones, fails the first run after
// each start and passes after, or fails on every tree.
enum class CheckPlan { none, passes, fails_on_patch, hangs_on_patch, flaky, fails_everywhere };

class SimPrograms : public local::ProgramRunner {
 public:
  SimPrograms(World& world) : world_(world) {}
  local::ChildResult run(const local::ProgramRun& run, const local::Heartbeat& heartbeat) override;

  std::string control_program;  // its path
  std::string interpreter;      // the path the script's PYTHON_PATH line names
  ServerPlan plan;
  ScriptPlan script = ScriptPlan::works;
  std::string script_removes;  // the target the script removes (removes_a_target), absolute
  int script_removes_on = 0;   // when the files are those of this offer; other scripts just work
  // Whose files the server would start on now: an offer's index, or -1 for the old files.
  std::function<int()> files_in;
  std::string health_check;  // its path; empty when the trial has none
  CheckPlan check = CheckPlan::none;
  int check_runs = 0;

  // The server's state, outside any process of the agent's: a server started comes up after its
  // lag (ten seconds for each step of it) has passed.
  bool running = true;
  Duration up_at{};
  bool up_now() const;
  int status_queries = 0;
  int starts = 0;
  int stops = 0;
  int script_runs = 0;
  int script_runs_cut = 0;  // runs that ended the agent
  std::vector<std::string> script_paths;  // the script each run was given

 private:
  local::ChildResult control(const std::string& action);
  local::ChildResult run_check();
  World& world_;
  int starts_at_last_check_ = -1;
};

// A host's fault: at the `at`th call that changes the disk (counted over the trial, from 1), or at
// the first call from there on of the kinds it covers, that call fails with `error`; a lasting one
// fails every call of those kinds until `lasts` of trial time have passed.
struct HostFault {
  int at = 0;
  int error = 0;
  std::optional<Duration> lasts;
  // The calls it covers: none means the call at `at` alone (and, lasting, every call that
  // changes the disk).
  std::set<FsCall> calls;
};

// A fault of one file that does not go away: every call that would change it, or the folder
// entry that names it, fails with `error` (an immutable file: EPERM; a mount point: EBUSY).
struct StuckFile {
  std::string path;  // absolute
  int error = 0;
};

// Something done between two calls of the agent's: by an operator, by the clock, or the end of
// the process.
struct Event {
  enum class Kind { kill, reboot, operator_hand, clock_step };
  Kind kind = Kind::kill;
  int at = 0;  // after the `at`th call that changes the disk
  std::function<void()> act;  // the operator's hand
  Duration step{};            // the clock's
  std::string name;
};

class World : public FsHook {
 public:
  World(TimePoint start) : clock(start), vandrel(std::make_shared<SimVandrel>(*this)),
                           programs(std::make_shared<SimPrograms>(*this)) {}

  SimClock clock;
  std::shared_ptr<SimVandrel> vandrel;
  std::shared_ptr<SimPrograms> programs;
  std::vector<HostFault> faults;
  std::vector<StuckFile> stuck;
  std::vector<Event> events;
  // Called at every wait, disarmed; may throw TrialOver.
  std::function<void()> at_wait;
  // Called after each call that changes the disk, disarmed, with the call.
  std::function<void(const FsCallInfo&, long result)> after_change;

  // The agent's process is lost; from here on nothing it does has an effect.
  void kill() { dead_ = true; }
  bool dead() const { return dead_; }
  // A new process may start.
  void revive() { dead_ = false; }
  // Throws SimulatedKill once the process is lost.
  void check_alive() const {
    if (dead_) throw SimulatedKill{};
  }
  void sleep(milliseconds duration);

  int changes() const { return changes_; }
  std::vector<std::string> fired;  // the events and faults that fired, in order
  std::vector<std::string> trace;  // the runs of the control program, for the report of a failing trial

  int before(const FsCallInfo& call) override;
  void after(const FsCallInfo& call, long result) override;

  // Calls on the files of this folder (the agent log's) are not counted and never fail: how much
  // the log says must not move the calls that the trial's events are placed at.
  std::string uncounted_folder;

 private:
  bool uncounted(const FsCallInfo& call) const;
  std::set<int> uncounted_fds_;
  bool dead_ = false;
  int changes_ = 0;
  std::vector<std::pair<Duration, HostFault>> lasting_;  // until when
  std::set<const HostFault*> fired_faults_;
};

// Installs a watch (the world's) on the calling thread for as long as it lives.
class Armed {
 public:
  explicit Armed(FsHook& hook) { install_fs_hook(&hook); }
  ~Armed() { install_fs_hook(nullptr); }
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;
};

}  // namespace vandrel::testing::sim
