#include "support/fake_control_program.h"

#include <sstream>
#include <utility>

#include "support/temp_dir.h"
#include "support/timeline.h"

namespace vandrel::testing {

FakeControlProgram::FakeControlProgram(std::filesystem::path dir, std::string_view body)
    : dir_(std::move(dir)), path_(dir_ / "tarvex_server") {
  script(body);
}

void FakeControlProgram::script(std::string_view body) {
  std::string text = "#!/bin/sh\ndir=" + shell_quoted(dir_.string()) + "\n";
  text += "printf '%s\\n' \"$#:$*\" >> \"$dir/runs\"\n";
  text += body;
  text += "\n";
  write_file(path_, text);
  using std::filesystem::perms;
  std::filesystem::permissions(path_, perms::owner_all | perms::group_read | perms::group_exec |
                                          perms::others_read | perms::others_exec);
}

std::vector<std::string> FakeControlProgram::runs() const {
  std::vector<std::string> runs;
  if (!std::filesystem::exists(dir_ / "runs")) return runs;
  std::istringstream in(read_file(dir_ / "runs"));
  for (std::string line; std::getline(in, line);) runs.push_back(line);
  return runs;
}

}  // namespace vandrel::testing
