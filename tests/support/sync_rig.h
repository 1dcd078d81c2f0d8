// Everything a sync run meets, for tests that call thread_sync_file directly: an agent on a
// temporary installation with the fake clock and sleep, a test vandrel that answers each request
// in turn, and a fake control program that plays a server with a state, all writing to one
// Timeline. Tests run on one thread; the rig owns every process and thread it starts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/vandrel_agent.h"
#include "link/decoded_value.h"
#include "support/agent_fixture.h"
#include "support/fake_control_program.h"
#include "support/test_vandrel.h"
#include "support/timeline.h"

namespace vandrel::testing {

// One answer of the vandrel to one request.
struct Answer {
  // How an answer that is cut ends the connection.
  enum class Ending { close, reset, alert };

  Answer(std::string reply_action, std::string reply_payload)
      : action(std::move(reply_action)), payload(std::move(reply_payload)) {}
  // Announces the payload's length but sends only its first half, then ends the connection.
  static Answer cut_short_after_half(std::string reply_action, std::string reply_payload) {
    return cut(std::move(reply_action), std::move(reply_payload), Ending::close, std::nullopt);
  }
  // The same, but the connection is then reset instead of ended.
  static Answer reset_after_half(std::string reply_action, std::string reply_payload) {
    return cut(std::move(reply_action), std::move(reply_payload), Ending::reset, std::nullopt);
  }
  // Sends the first `bytes` of the frame (half of the payload when none), then ends the
  // connection as `ending` says; an alert is a fatal TLS alert record, sent outside the session.
  static Answer cut(std::string reply_action, std::string reply_payload, Ending ending,
                    std::optional<std::size_t> bytes) {
    Answer answer(std::move(reply_action), std::move(reply_payload));
    answer.cut_short = true;
    answer.ending = ending;
    answer.cut_at = bytes;
    return answer;
  }
  // The answer, followed at once by a frame that no request asked for.
  Answer& then_unasked(std::string extra_action, std::string extra_payload) {
    unasked.emplace_back(std::move(extra_action), std::move(extra_payload));
    return *this;
  }

  std::string action;
  std::string payload;
  bool cut_short = false;
  Ending ending = Ending::close;
  std::optional<std::size_t> cut_at;
  std::vector<std::pair<std::string, std::string>> unasked;
};

// How the server behind the fake control program behaves. "status" prints "RUNNING" or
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

  bool running = true;
  int stop_lag = 0;
  int start_lag = 0;
  std::string failing_action;
  bool fails_once = false;
};

struct RigSetup {
  // The server settings file the agent is built with.
  RigSetup& settings(std::string text) {
    settings_text = std::move(text);
    return *this;
  }
  // by_connection[i] answers the requests of connection i in turn. When its list is used up the
  // vandrel reads one more request, if one comes, and closes the connection, which ends the run.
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

  std::string settings_text = "PATCH_UNIXTIME = 1700000000\n";
  std::vector<std::vector<Answer>> answers_by_connection;
  ServerBehaviour server_behaviour;
  std::vector<std::pair<std::string, std::string>> files;
};

class SyncRig {
 public:
  explicit SyncRig(RigSetup setup);
  SyncRig(const SyncRig&) = delete;
  SyncRig& operator=(const SyncRig&) = delete;

  agent::VandrelAgent& agent() { return *agent_; }
  // Replaces the answers of RigSetup, for answers that name the rig's own paths. Takes effect at
  // the next connection.
  void set_answers(std::vector<std::vector<Answer>> answers);
  // Sets main_vandrel to {'IP': '127.0.0.1', 'PORT': port} and runs thread_sync_file.
  void run(const link::Value& port);
  void run() { run(link::make_integer(vandrel_.port())); }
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
  std::filesystem::path patch_record() const { return tree_.root() / "VandrelAgent" / "patch_state"; }
  std::filesystem::path settings_file() const { return tree_.settings_file(); }
  std::vector<std::string> log_records() const { return tree_.log_records(); }
  const TestVandrel& vandrel() const { return vandrel_; }

  // Makes the executable $RIG/<name>, a shell script that notes "<name> [arg]..." with each
  // argument in brackets, copies the server settings file to $RIG/settings.at.<name>, then runs
  // `body`.
  std::filesystem::path program(std::string_view name, std::string_view body = {});
  // The server settings file as it was at the last run of program `name`, or of "start".
  std::optional<std::string> settings_at(std::string_view name) const;
  // Every path below the temporary folder but outside the server directory and the rig's folder,
  // the agent's status.json aside.
  std::vector<std::string> paths_outside_server() const;

 private:
  std::filesystem::path rig() const { return tree_.root().parent_path() / "rig"; }

  // The answers of connection `index`, as they are when it is accepted.
  std::vector<Answer> answers_for(std::size_t index) const;

  AgentTree tree_;
  Timeline timeline_;
  mutable std::mutex answers_mutex_;
  std::vector<std::vector<Answer>> answers_;
  FakeControlProgram control_;
  TestVandrel vandrel_;
  std::optional<agent::VandrelAgent> agent_;
};

// The main record a discovery would leave for a vandrel at 127.0.0.1 on `port`.
link::Value main_record(const link::Value& port);

}  // namespace vandrel::testing
