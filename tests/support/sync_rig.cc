#include "support/sync_rig.h"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <utility>

#include "link/frame.h"
#include "support/temp_dir.h"

namespace vandrel::testing {
namespace {

// More sleeps than any test needs: a run that keeps waiting has gone wrong, and since the sleeps
// are not real it would otherwise spin for ever.
constexpr std::size_t kSleepLimit = 200;

Script answer_in_turn(Timeline& timeline, std::function<std::vector<Answer>(std::size_t)> answers_for) {
  return [&timeline, answers_for = std::move(answers_for)](VandrelPeer& peer) {
    const auto read_request = [&] {
      const std::optional<link::ReceivedFrame> request = peer.read_frame();
      if (!request) return false;
      timeline.add("request " + std::to_string(peer.index()) + ": " + request->action + " \"" +
                   request->payload.value_or("<missing>") + "\"");
      return true;
    };
    for (const Answer& answer : answers_for(static_cast<std::size_t>(peer.index()))) {
      if (!read_request()) return;
      if (answer.cut_short) {
        const std::string frame = link::encode_frame(answer.action, answer.payload);
        peer.write_raw(std::string_view(frame).substr(
            0, answer.cut_at.value_or(link::kFrameHeaderSize + answer.payload.size() / 2)));
        switch (answer.ending) {
          case Answer::Ending::close: peer.close(); break;
          case Answer::Ending::reset: peer.reset(); break;
          case Answer::Ending::alert: peer.send_fatal_alert(); break;
        }
        return;
      }
      peer.write_frame(answer.action, answer.payload);
      for (const auto& [action, payload] : answer.unasked) peer.write_frame(action, payload);
    }
    // The last request is read before the close, so that nothing unread turns the close into a
    // reset; the run then finds no reply.
    if (read_request()) peer.close();
  };
}

std::string control_body(const Timeline& timeline, const std::filesystem::path& rig,
                         const std::filesystem::path& settings_file, const ServerBehaviour& server) {
  const std::string state_file = shell_quoted((rig / "server.state").string());
  write_file(rig / "server.state", server.running ? "running 0\n" : "stopped 0\n");
  std::string body = timeline.shell_note_function();
  body += "read state lag < " + state_file + "\n";
  const std::string failed_once = shell_quoted((rig / "failed.once").string());
  body += "if [ \"$1\" = " + shell_quoted(server.failing_action) + " ]";
  if (server.fails_once) body += " && [ ! -e " + failed_once + " ]";
  body += "; then note \"control $1\"; touch " + failed_once + "; exit 1; fi\n";
  body += R"sh(case "$1" in
status)
  case "$state" in
  stopping)
    if [ "$lag" -gt 0 ]; then next="stopping $((lag - 1))"; answer=RUNNING; else next="stopped 0"; answer="NOT RUNNING"; fi ;;
  starting)
    if [ "$lag" -gt 0 ]; then next="starting $((lag - 1))"; answer="NOT RUNNING"; else next="running 0"; answer=RUNNING; fi ;;
  stopped) next="stopped 0"; answer="NOT RUNNING" ;;
  *) next="running 0"; answer=RUNNING ;;
  esac
  echo "$next" > @STATE@
  note "control status: $answer"
  echo "tarvex server is $answer" ;;
stop)
  note "control stop"
  case "$state" in running|starting) echo "stopping @STOP_LAG@" > @STATE@ ;; esac ;;
start)
  note "control start"
  cp @SETTINGS@ @RIG@/settings.at.start
  case "$state" in stopped|stopping) echo "starting @START_LAG@" > @STATE@ ;; esac ;;
*)
  note "control $1" ;;
esac
)sh";
  const auto substitute = [&body](std::string_view from, const std::string& to) {
    for (std::size_t at = body.find(from); at != std::string::npos; at = body.find(from, at + to.size())) {
      body.replace(at, from.size(), to);
    }
  };
  substitute("@STATE@", state_file);
  substitute("@STOP_LAG@", std::to_string(server.stop_lag));
  substitute("@START_LAG@", std::to_string(server.start_lag));
  substitute("@SETTINGS@", shell_quoted(settings_file.string()));
  substitute("@RIG@", shell_quoted(rig.string()));
  return body;
}

}  // namespace

link::Value main_record(const link::Value& port) {
  return link::Map{{link::MapEntry{std::string("IP"), std::string("127.0.0.1")},
                    link::MapEntry{std::string("PORT"), port}}};
}

SyncRig::SyncRig(RigSetup setup)
    : tree_(setup.settings_text),
      timeline_(rig() / "timeline", tree_),
      answers_(std::move(setup.answers_by_connection)),
      control_(tree_.server(), control_body(timeline_, rig(), tree_.settings_file(), setup.server_behaviour)),
      vandrel_(VandrelOptions{trusted_vandrel_credentials(tree_.server()),
                              answer_in_turn(timeline_, [this](std::size_t index) { return answers_for(index); }),
                              std::nullopt}) {
  timeline_.abbreviate(tree_.server(), "$SERVER");
  timeline_.abbreviate(rig(), "$RIG");
  tree_.sleep().on_sleep = [this](std::size_t count) {
    timeline_.add("sleep " + std::to_string(tree_.sleep().sleeps()[count - 1].count()));
    if (count > kSleepLimit) throw std::runtime_error("the run keeps sleeping");
  };
  for (const auto& [path, content] : setup.files) write_file(tree_.root() / path, content);
  agent_.emplace(tree_.environment());
}

void SyncRig::set_answers(std::vector<std::vector<Answer>> answers) {
  const std::lock_guard lock(answers_mutex_);
  answers_ = std::move(answers);
}

std::vector<Answer> SyncRig::answers_for(std::size_t index) const {
  const std::lock_guard lock(answers_mutex_);
  return index < answers_.size() ? answers_[index] : std::vector<Answer>{};
}

void SyncRig::run(const link::Value& port) {
  agent_->main_vandrel = main_record(port);
  agent_->thread_sync_file();
}

std::filesystem::path SyncRig::program(std::string_view name, std::string_view body) {
  const std::filesystem::path path = rig() / name;
  std::string text = "#!/bin/sh\n" + timeline_.shell_note_function();
  text += "args=\nfor a in \"$@\"; do args=\"$args[$a]\"; done\n";
  text += "note " + shell_quoted(name) + "\" $args\"\n";
  text += "cp " + shell_quoted(tree_.settings_file().string()) + " " +
          shell_quoted((rig() / ("settings.at." + std::string(name))).string()) + "\n";
  text += body;
  text += "\n";
  write_file(path, text);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec);
  return path;
}

std::optional<std::string> SyncRig::settings_at(std::string_view name) const {
  const std::filesystem::path copy = rig() / ("settings.at." + std::string(name));
  if (!std::filesystem::exists(copy)) return std::nullopt;
  return read_file(copy);
}

std::vector<std::string> SyncRig::paths_outside_server() const {
  const std::filesystem::path top = tree_.root().parent_path();
  std::vector<std::string> paths;
  for (auto it = std::filesystem::recursive_directory_iterator(top); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    if (it->path() == tree_.server() || it->path() == rig()) {
      it.disable_recursion_pending();
      continue;
    }
    // The agent's own report of its state is the one file it writes there itself.
    if (it->path() == tree_.root() / "VandrelAgent" / "status.json") continue;
    paths.push_back(std::filesystem::relative(it->path(), top).string());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace vandrel::testing
