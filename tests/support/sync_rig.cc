#include "support/sync_rig.h"

#include <sys/resource.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "local/health_checks.h"
#include "local/patch_journal.h"
#include "support/temp_dir.h"

namespace vandrel::testing {
namespace {

// More sleeps than any test needs: a run that keeps waiting has gone wrong, and since the sleeps
// are not real it would otherwise spin for ever.
constexpr std::size_t kSleepLimit = 200;

// A server that is down while the settings hold a text checks the settings file at each status.
ServerBehaviour with_settings_check(ServerBehaviour behaviour, const std::filesystem::path& settings) {
  // Replaces a check given with down_while(). The lambda owns copies of the path and the text, as
  // it runs long after this function has returned.
  if (!behaviour.broken_by_settings.empty()) {
    behaviour.broken = [settings, text = behaviour.broken_by_settings] {
      return read_file(settings).find(text) != std::string::npos;
    };
  }
  return behaviour;
}

// Runs each program through `inner`, taking `duration` of the clock's time and calling no
// heartbeat while it runs.
class SlowSilentPrograms : public local::ProgramRunner {
 public:
  SlowSilentPrograms(local::ProgramRunner& inner, FakeClock& clock, std::chrono::seconds duration)
      : inner_(inner), clock_(clock), duration_(duration) {}
  local::ChildResult run(const local::ProgramRun& run, const local::Heartbeat& /*heartbeat*/) override {
    clock_.advance(duration_);
    return inner_.run(run, {});
  }

 private:
  local::ProgramRunner& inner_;
  FakeClock& clock_;
  std::chrono::seconds duration_;
};

}  // namespace

link::Value main_record(const link::Value& port) {
  return link::Map{{link::MapEntry{std::string("IP"), std::string("127.0.0.1")},
                    link::MapEntry{std::string("PORT"), port}}};
}

SyncRig::SyncRig(RigSetup setup)
    : tree_(setup.settings_text),
      timeline_(tree_),
      vandrel_(tree_.vandrels().add().answers(std::move(setup.answers_by_connection))),
      control_(with_settings_check(std::move(setup.server_behaviour), tree_.settings_file()), timeline_,
               [this](const std::string& action) {
        rlimit descriptors{};
        ::getrlimit(RLIMIT_NOFILE, &descriptors);
        descriptor_limits_.push_back(static_cast<std::size_t>(descriptors.rlim_cur));
        if (action == "start") {
          keep_settings_at("start");
          // What the journal and the memory of rolled-back patches said as the server was started.
          const std::filesystem::path failed = tree_.root() / "VandrelAgent" / "failed_patch";
          starts_.push_back(std::string(local::phase_name(local::PatchJournalFile(patch_journal()).read().phase)) +
                            (std::filesystem::exists(failed) ? ", remembering " + read_file(failed).substr(0, 10)
                                                             : std::string()));
        }
        if (action == "stop" && !tree_at_first_stop_) tree_at_first_stop_ = server_tree();
      }) {
  timeline_.count_held_records_with([this] { return agent_ ? agent_->logger.held_records() : 0; });
  timeline_.abbreviate(tree_.server(), "$SERVER");
  timeline_.abbreviate(rig(), "$RIG");
  tree_.vandrels().note_requests_in(&timeline_);
  tree_.programs().add(tree_.installation().control_program().string(), control_.as_program());
  tree_.programs().at_start([this](const local::ProgramRun& run) { note_held_records(run.argv.at(0)); });
  tree_.sleep().on_sleep = [this](std::size_t count) {
    note_held_records("sleep");
    const std::chrono::milliseconds slept = tree_.sleep().sleeps()[count - 1];
    timeline_.add("sleep " + (slept % std::chrono::seconds(1) == std::chrono::milliseconds(0)
                                  ? std::to_string(std::chrono::duration_cast<std::chrono::seconds>(slept).count())
                                  : std::to_string(slept.count()) + " ms"));
    if (count > kSleepLimit) throw std::runtime_error("the run keeps sleeping");
  };
  for (const auto& [path, content] : setup.files) write_file(tree_.root() / path, content);
  if (setup.program_time) {
    programs_ = std::make_shared<SlowSilentPrograms>(tree_.programs(), tree_.clock(), *setup.program_time);
  }
  agent_.emplace(environment());
}

agent::Environment SyncRig::environment() {
  agent::Environment env = tree_.environment();
  if (programs_) env.programs = programs_;
  env.notify = [this](std::string_view message) { notifications_.emplace_back(tree_.clock().now(), message); };
  return env;
}

void SyncRig::restart_agent() {
  agent_.reset();
  agent_.emplace(environment());
}

void SyncRig::run(const link::Value& port) {
  agent_->main_vandrel = main_record(port);
  agent_->thread_sync_file();
}

void SyncRig::note_held_records(const std::string& at) {
  if (agent_ && agent_->logger.held_records() > 0) held_records_at_.push_back(at);
}

// A later snapshot under the same name replaces the earlier one.
void SyncRig::keep_settings_at(const std::string& name) { settings_at_[name] = read_file(tree_.settings_file()); }

// Scripts a program under the rig's folder and returns its path. Arguments "a" and "b" are noted
// as "[a][b]" after the name, and without a body the program ends with 0. The stored function
// refers to this rig, so it must not run once the rig is gone.
std::filesystem::path SyncRig::program(std::string_view name, ProgramBody body) {
  const std::filesystem::path path = rig() / name;
  tree_.programs().add(path.string(), [this, name = std::string(name), body = std::move(body)](
                                          const std::vector<std::string>& arguments) {
    std::string note = name + " ";
    for (const std::string& argument : arguments) note += "[" + argument + "]";
    timeline_.add(note);
    keep_settings_at(name);
    return local::ChildResult{local::ChildExit{false, body ? body(arguments) : 0}, ""};
  });
  return path;
}

void SyncRig::health_check(const std::string& name, std::function<CheckEnd(int run)> body) {
  const std::filesystem::path path = tree_.installation().health_checks_folder() / name;
  write_file(path, "#!/bin/sh\n");
  std::filesystem::permissions(path, std::filesystem::perms(0755));
  tree_.programs().add(path.string(), [this, name, body = std::move(body), runs = 0](
                                          const std::vector<std::string>&) mutable {
    const CheckEnd end = body ? body(runs++) : CheckEnd{};
    timeline_.add("check " + name);
    if (end.cannot_start) throw std::runtime_error("cannot start " + name + ": No such file or directory");
    if (end.hangs) {
      tree_.clock().advance(local::kHealthCheckLimit);
      throw local::ProgramOverran(name + " did not finish within 30 s and was killed");
    }
    return local::ChildResult{local::ChildExit{false, end.status}, end.output};
  });
}

std::optional<std::string> SyncRig::settings_at(std::string_view name) const {
  const auto found = settings_at_.find(name);
  if (found == settings_at_.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string> SyncRig::server_tree() const {
  std::vector<std::string> paths;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tree_.server())) {
    // A link to a folder gets no slash, and the iterator does not descend into it by default.
    paths.push_back(std::filesystem::relative(entry.path(), tree_.server()).string() +
                    (entry.is_directory() && !entry.is_symlink() ? "/" : ""));
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::vector<std::string> SyncRig::paths_outside_server() const {
  const std::filesystem::path top = tree_.root().parent_path();
  std::vector<std::string> paths;
  for (auto it = std::filesystem::recursive_directory_iterator(top); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    if (it->path() == tree_.server()) {
      // Must come before ++, which would otherwise enter the server's folder; the folder itself is
      // left out too.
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

namespace sync_lines {

// Gives the text that ScriptedLink::read() adds to the timeline, so the two must change together.
std::string request(int connection, std::string_view action, std::string_view payload) {
  return "request " + std::to_string(connection) + ": " + std::string(action) + " \"" + std::string(payload) + "\"";
}

std::string polled(std::string_view reply_action) {
  return "INFO agent send act: get_patch_unixtime   ,vandrel return act: " + std::string(reply_action);
}

std::string fetching(std::string_view reply_action) {
  return "INFO agent send act: get_file_vandrel   ,vandrel return act: " + std::string(reply_action);
}

}  // namespace sync_lines

}  // namespace vandrel::testing
