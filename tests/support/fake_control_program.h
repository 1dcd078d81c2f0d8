// A stand-in for the server's control program: an executable /bin/sh script in a test's folder
// that records every run and then runs the shell code the test scripted, with the action in $1.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vandrel::testing {

class FakeControlProgram {
 public:
  // Writes the script "tarvex_server" into `dir`. `body` may use $dir, the folder it lies in.
  FakeControlProgram(std::filesystem::path dir, std::string_view body);

  const std::filesystem::path& path() const { return path_; }
  // Replaces the scripted shell code; the runs recorded so far stay.
  void script(std::string_view body);
  // One entry per run so far: the number of arguments, ':' and the arguments joined by blanks,
  // e.g. "1:status".
  std::vector<std::string> runs() const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path path_;
};

}  // namespace vandrel::testing
