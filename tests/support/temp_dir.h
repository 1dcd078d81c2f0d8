// A temporary folder for one test, removed with everything in it when the object goes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vandrel::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `path` byte for byte, creating missing parent folders.
void write_file(const std::filesystem::path& path, std::string_view content);
// The whole content of `path`; fails the test when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Puts a FIFO (`fifo`) or an empty folder in the place of whatever stands at `path`: what a file's
// place may hold that is no regular file.
void lay_not_a_file(const std::filesystem::path& path, bool fifo);

}  // namespace vandrel::testing
