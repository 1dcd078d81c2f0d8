// The server's control program for tests that run real processes (the agent's binary, the real
// program runner): an executable /bin/sh script "tarvex_server" in a folder.
//
// Each run adds the action it was given to "control.log" beside it, then plays a server whose
// state is the file "running" beside it: "status" prints RUNNING or "server NOT RUNNING", "start"
// makes the file, "stop" removes it. A file "hold-<action>" beside it holds that action before it
// acts: the run makes "held" and waits until the hold goes, and then ends at once when "killed"
// exists. A file "refuse-start" beside it makes "start" fail (exit status 1) while the server's
// settings (tarvex/settings.py beside it) hold the text it holds: a patch the server cannot run
// on. `extra` shell code runs after the server's part, with $dir the folder and $1 the action.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vandrel::testing {

class FakeControlProgram {
 public:
  explicit FakeControlProgram(std::filesystem::path dir, std::string_view extra = {});

  const std::filesystem::path& path() const { return path_; }
  // Replaces the server's part (and `extra`) by `body`; the note of each run stays.
  void script(std::string_view body);
  // The action of each run so far, in order.
  std::vector<std::string> runs() const;

 private:
  void write(std::string_view body);

  std::filesystem::path dir_;
  std::filesystem::path path_;
};

// A path in single quotes for shell code.
std::string shell_quoted(std::string_view text);

}  // namespace vandrel::testing
