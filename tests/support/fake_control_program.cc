/*
 * Writes the shell script that stands in for the server's control program and reads back the log
 * of its runs. Script and tests share no memory: the files beside the script carry all state, so
 * it works across processes. write() puts the same opening before every body, which is why runs()
 * still works after script().
 */
#include "support/fake_control_program.h"

#include <sstream>
#include <utility>

#include "support/temp_dir.h"

namespace vandrel::testing {
namespace {

constexpr char kServer[] = R"(if [ -e "$dir/hold-$1" ]; then
  touch "$dir/held"
  while [ -e "$dir/hold-$1" ]; do sleep 0.05; done
  [ -e "$dir/killed" ] && exit 0
fi
case "$1" in
  status) if [ -f "$dir/running" ]; then echo RUNNING; else echo "server NOT RUNNING"; fi ;;
  start)
    if [ -s "$dir/refuse-start" ] && grep -qF -f "$dir/refuse-start" "$dir/tarvex/settings.py"; then
      echo "refused" >&2
      exit 1
    fi
    touch "$dir/running" ;;
  stop) rm -f "$dir/running" ;;
esac
)";

}  // namespace

// A single quote cannot be escaped inside single quotes, so each one closes the text, adds an
// escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shell_quoted(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

FakeControlProgram::FakeControlProgram(std::filesystem::path dir, std::string_view extra)
    : dir_(std::move(dir)), path_(dir_ / "tarvex_server") {
  write(std::string(kServer) + std::string(extra));
}

void FakeControlProgram::script(std::string_view body) { write(body); }

void FakeControlProgram::write(std::string_view body) {
  // The folder as the program itself finds it, so that the same script serves inside a sandbox
  // that shows the folder elsewhere.
  std::string text = "#!/bin/sh\ndir=$(dirname \"$0\")\n";
  // Noted before the body runs, so a held or refused action shows up in runs() too.
  text += "printf '%s\\n' \"$1\" >> \"$dir/control.log\"\n";
  text += body;
  text += "\n";
  write_file(path_, text);
  using std::filesystem::perms;
  // Mode 0755: the shell needs read as well as execute permission to run a script.
  std::filesystem::permissions(path_, perms::owner_all | perms::group_read | perms::group_exec |
                                          perms::others_read | perms::others_exec);
}

std::vector<std::string> FakeControlProgram::runs() const {
  std::vector<std::string> runs;
  if (!std::filesystem::exists(dir_ / "control.log")) return runs;
  std::istringstream in(read_file(dir_ / "control.log"));
  for (std::string line; std::getline(in, line);) runs.push_back(line);
  return runs;
}

}  // namespace vandrel::testing
