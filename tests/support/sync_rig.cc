#include "support/sync_rig.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "support/temp_dir.h"

namespace vandrel::testing {
namespace {

// More sleeps than any test needs: a run that keeps waiting has gone wrong, and since the sleeps
// are not real it would otherwise spin for ever.
constexpr std::size_t kSleepLimit = 200;

}  // namespace

link::Value main_record(const link::Value& port) {
  return link::Map{{link::MapEntry{std::string("IP"), std::string("127.0.0.1")},
                    link::MapEntry{std::string("PORT"), port}}};
}

SyncRig::SyncRig(RigSetup setup)
    : tree_(setup.settings_text),
      timeline_(tree_),
      vandrel_(tree_.vandrels().add().answers(std::move(setup.answers_by_connection))),
      control_(std::move(setup.server_behaviour), timeline_, [this] { keep_settings_at("start"); }) {
  timeline_.abbreviate(tree_.server(), "$SERVER");
  timeline_.abbreviate(rig(), "$RIG");
  tree_.vandrels().note_requests_in(&timeline_);
  tree_.programs().add(tree_.installation().control_program().string(), control_.as_program());
  tree_.sleep().on_sleep = [this](std::size_t count) {
    timeline_.add("sleep " + std::to_string(tree_.sleep().sleeps()[count - 1].count()));
    if (count > kSleepLimit) throw std::runtime_error("the run keeps sleeping");
  };
  for (const auto& [path, content] : setup.files) write_file(tree_.root() / path, content);
  agent_.emplace(tree_.environment());
}

void SyncRig::run(const link::Value& port) {
  agent_->main_vandrel = main_record(port);
  agent_->thread_sync_file();
}

void SyncRig::keep_settings_at(const std::string& name) { settings_at_[name] = read_file(tree_.settings_file()); }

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

std::optional<std::string> SyncRig::settings_at(std::string_view name) const {
  const auto found = settings_at_.find(name);
  if (found == settings_at_.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string> SyncRig::paths_outside_server() const {
  const std::filesystem::path top = tree_.root().parent_path();
  std::vector<std::string> paths;
  for (auto it = std::filesystem::recursive_directory_iterator(top); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    if (it->path() == tree_.server()) {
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
