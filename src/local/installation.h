// Where everything of an installation lies: every path the agent reads or writes, of its own and
// of the server's, derived here and nowhere else from the two roots it is given. The agent
// directory is the folder "VandrelAgent" of the root, the server directory its sibling "server".
#pragma once

#include <filesystem>

namespace vandrel::local {

class Installation {
 public:
  // `root` holds the agent and server directories ("/opt/tarvex"; an empty root, as a default
  // Installation has, makes every path relative to the working folder); `metrics_folder`, when
  // not empty, is where the metrics file goes.
  explicit Installation(std::filesystem::path root = {}, std::filesystem::path metrics_folder = {})
      : root_(std::move(root)), metrics_folder_(std::move(metrics_folder)) {}

  const std::filesystem::path& root() const { return root_; }

  // The agent directory and what lies in it.
  std::filesystem::path agent_dir() const { return root_ / "VandrelAgent"; }
  std::filesystem::path config_file() const { return agent_dir() / "config.py"; }
  // The agent log's folder; the log names its own files in it.
  std::filesystem::path logs_folder() const { return agent_dir() / "logs"; }
  std::filesystem::path status_file() const { return agent_dir() / "status.json"; }
  // How far a patch has come, for a process started after a kill.
  std::filesystem::path patch_journal() const { return agent_dir() / "patch_state"; }
  // The last patch kept, whose replaced files are held for an operator's undo.
  std::filesystem::path kept_patch_journal() const { return agent_dir() / "kept_patch"; }
  // The operator's checks of a patch's verification, run in name order.
  std::filesystem::path health_checks_folder() const { return agent_dir() / "health_checks"; }
  // Where an operator's command leaves its request for the running agent, and finds the answer:
  // the agent's alone.
  std::filesystem::path requests_folder() const { return agent_dir() / "requests"; }
  // The patch that was rolled back, not to be tried again.
  std::filesystem::path failed_patch_memory() const { return agent_dir() / "failed_patch"; }
  // Held locked by the one agent process of the installation, and holding its process id.
  std::filesystem::path agent_lock_file() const { return agent_dir() / "agent.lock"; }
  // The publishers' public keys ("*.pub"): once one is there, every patch must be signed.
  std::filesystem::path trusted_keys_folder() const { return agent_dir() / "trusted_keys"; }
  // The manifest of the patch under way, from its verification on, and that of the last patch
  // kept: what the files it patched should hold.
  std::filesystem::path pending_manifest() const { return agent_dir() / "pending_manifest"; }
  std::filesystem::path applied_manifest() const { return agent_dir() / "applied_manifest"; }
  // The metrics file; empty when there is no metrics folder.
  std::filesystem::path metrics_file() const {
    return metrics_folder_.empty() ? std::filesystem::path() : metrics_folder_ / "vandrel_agent.prom";
  }

  // The server directory and what the agent uses of it.
  std::filesystem::path server_dir() const { return agent_dir().parent_path() / "server"; }
  std::filesystem::path settings_file() const { return server_dir() / "tarvex" / "settings.py"; }
  // The certificates a vandrel's certificate must verify against.
  std::filesystem::path trust_file() const { return server_dir() / "ssl" / "server.crt"; }
  std::filesystem::path control_program() const { return server_dir() / "tarvex_server"; }
  // The one-shot script a patch may deliver.
  std::filesystem::path one_shot_script() const { return server_dir() / "angent_temp.py"; }

 private:
  std::filesystem::path root_;
  std::filesystem::path metrics_folder_;
};

}  // namespace vandrel::local
