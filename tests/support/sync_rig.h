// Everything a sync run meets, for tests that call thread_sync_file directly: an agent on a
// temporary installation with the fake clock and sleep, a scripted vandrel in memory that answers
// each request in turn, and a scripted control program that plays a server with a state, all
// noting what happens in one Timeline. No socket, thread or process: every run is instant and its
// order exact.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/vandrel_agent.h"
#include "link/decoded_value.h"
#include "support/agent_fixture.h"
#include "support/scripted_programs.h"
#include "support/scripted_vandrels.h"
#include "support/timeline.h"

namespace vandrel::testing {

struct RigSetup {
  // The server settings file the agent is built with.
  RigSetup& settings(std::string text) {
    settings_text = std::move(text);
    return *this;
  }
  // by_connection[i] answers the requests of connection i in turn. When its list is used up the
  // vandrel reads one more request, if one comes, and ends the stream, which ends the run.
  RigSetup& answers(std::vector<std::vector<Answer>> by_connection) {
    answers_by_connection = std::move(by_connection);
    return *this;
  }
  RigSetup& server(ServerBehaviour behaviour) {
    server_behaviour = std::move(behaviour);
    return *this;
  }

  // A file laid in the installation before the agent is built, at `path` below the folder that
  // holds "VandrelAgent" and "server".
  RigSetup& file(std::string path, std::string content) {
    files.emplace_back(std::move(path), std::move(content));
    return *this;
  }

  // Every program run (the control program's, a script's) takes this long and says nothing while
  // it runs, as a real one of less than ten seconds does.
  RigSetup& programs_take(std::chrono::seconds duration) {
    program_time = duration;
    return *this;
  }

  std::string settings_text = "PATCH_UNIXTIME = 1700000000\n";
  std::optional<std::chrono::seconds> program_time;
  std::vector<std::vector<Answer>> answers_by_connection;
  ServerBehaviour server_behaviour;
  std::vector<std::pair<std::string, std::string>> files;
};

class SyncRig {
 public:
  // What a program made with program() does with its arguments; returns its exit status.
  using ProgramBody = std::function<int(const std::vector<std::string>& arguments)>;

  explicit SyncRig(RigSetup setup);
  SyncRig(const SyncRig&) = delete;
  SyncRig& operator=(const SyncRig&) = delete;

  agent::VandrelAgent& agent() { return *agent_; }
  // A new agent process on the same installation, clock and doubles, as after a kill.
  void restart_agent();
  // The installation's paths.
  local::Installation installation() const { return tree_.installation(); }
  // Replaces the answers of RigSetup, for answers that name the rig's own paths. Takes effect at
  // the next connection.
  void set_answers(std::vector<std::vector<Answer>> answers) { vandrel_.answers(std::move(answers)); }
  // Sets main_vandrel to {'IP': '127.0.0.1', 'PORT': port} and runs thread_sync_file.
  void run(const link::Value& port);
  void run() { run(link::make_integer(port())); }
  std::uint16_t port() const { return vandrel_.port(); }

  // The events so far, with the log records between them: "request <connection>: <action>
  // \"<payload>\"" for each request the vandrel read, "control <action>" or "control status:
  // <answer>" for each run of the control program, "sleep <seconds>", and "<program> [arg]..."
  // for each run of a program(). The server directory shows as $SERVER, the rig's folder as $RIG.
  std::vector<std::string> timeline() const { return timeline_.lines(); }
  std::filesystem::path server() const { return tree_.server(); }
  std::filesystem::path logs_folder() const { return tree_.log_file().parent_path(); }
  // The agent's clock, which its sleeps move on.
  FakeClock& clock() { return tree_.clock(); }
  // The agent's record of a patch under way.
  std::filesystem::path patch_journal() const { return tree_.root() / "VandrelAgent" / "patch_state"; }
  std::filesystem::path settings_file() const { return tree_.settings_file(); }
  std::vector<std::string> log_records() const { return tree_.log_records(); }
  ScriptedVandrel& vandrel() { return vandrel_; }
  // Every program run the agent asked for, the control program's included.
  const std::vector<local::ProgramRun>& program_runs() { return tree_.programs().runs(); }

  // A program at $RIG/<name> (no file: the rig's runner knows it) whose runs note "<name>
  // [arg]..." with each argument in brackets, keep the server settings file as it is then, and
  // end as `body` says (exit status 0 without one).
  std::filesystem::path program(std::string_view name, ProgramBody body = {});
  // How a run of a health check made with health_check() ends: with an exit status and output, by
  // overrunning its time limit (the clock moves on by it), or not started at all (exec failed).
  struct CheckEnd {
    int status = 0;
    std::string output;
    bool hangs = false;
    bool cannot_start = false;
  };
  // A health check the agent finds: an executable file VandrelAgent/health_checks/<name>, which
  // the rig's runner runs in place of a process. Each run notes "check <name>" and ends as `body`
  // says for its number (0 first); without one it passes.
  void health_check(const std::string& name, std::function<CheckEnd(int run)> body = {});
  // The server settings file as it was at the last run of program `name`, or of "start".
  std::optional<std::string> settings_at(std::string_view name) const;
  // Every path below the server directory, folders with a trailing "/", in order.
  std::vector<std::string> server_tree() const;
  // The soft limit of open descriptors at each run of the control program, in order.
  const std::vector<std::size_t>& descriptor_limits_at_control_runs() const { return descriptor_limits_; }
  // The server directory's tree (server_tree) as it was at the first "stop" of the control program.
  const std::optional<std::vector<std::string>>& tree_at_first_stop() const { return tree_at_first_stop_; }
  // Every path below the temporary folder but outside the server directory, the agent's
  // status.json aside.
  std::vector<std::string> paths_outside_server() const;
  // The program runs and sleeps ("sleep"), by argv[0], at which the agent held log records back
  // instead of having written them.
  const std::vector<std::string>& held_records_at() const { return held_records_at_; }
  // For each start of the server: the patch journal's phase then, and ", remembering <time>" when
  // a rolled-back patch was remembered.
  const std::vector<std::string>& starts() const { return starts_; }
  // What the agent told the service manager, with the time of the agent's clock when it did.
  const std::vector<std::pair<TimePoint, std::string>>& notifications() const { return notifications_; }
  // The folder that program() paths are in; nothing is made there.
  std::filesystem::path rig() const { return tree_.root().parent_path() / "rig"; }

 private:
  void keep_settings_at(const std::string& name);
  void note_held_records(const std::string& at);

  AgentTree tree_;
  Timeline timeline_;
  ScriptedVandrel& vandrel_;
  ScriptedServer control_;
  std::map<std::string, std::string, std::less<>> settings_at_;
  std::vector<std::size_t> descriptor_limits_;
  std::optional<std::vector<std::string>> tree_at_first_stop_;
  std::vector<std::string> held_records_at_;
  std::vector<std::pair<TimePoint, std::string>> notifications_;
  std::vector<std::string> starts_;
  std::shared_ptr<local::ProgramRunner> programs_;
  agent::Environment environment();
  std::optional<agent::VandrelAgent> agent_;
};

// The main record a discovery would leave for a vandrel at 127.0.0.1 on `port`.
link::Value main_record(const link::Value& port);

// The lines of a sync run's timeline, as tests expect them.
namespace sync_lines {

using Lines = std::vector<std::string>;

// "request <connection>: <action> \"<payload>\"": a request the vandrel read.
std::string request(int connection, std::string_view action, std::string_view payload = {});
// The progress records after a reply to a poll, and to a request for a file of a patch or a set.
std::string polled(std::string_view reply_action);
std::string fetching(std::string_view reply_action);

inline const std::string kPollRequest = request(0, "get_patch_unixtime");
inline const std::string kFetchRequest = request(0, "get_file_vandrel", "patch");
inline const std::string kSecondPollRequest = request(1, "get_patch_unixtime");
// The error records of a run whose vandrel ended the stream instead of replying.
inline const std::string kEndedWhilePolling =
    "ERROR vandrel closed the connection without a reply to get_patch_unixtime";
inline const std::string kEndedWhileFetching =
    "ERROR vandrel closed the connection without a reply to get_file_vandrel";

}  // namespace sync_lines

}  // namespace vandrel::testing
