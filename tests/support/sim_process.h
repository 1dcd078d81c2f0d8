// A vandrel-sim process for end-to-end tests: started on a free port of 127.0.0.1 with a folder
// to serve and a certificate for the agent's built-in server name, stopped when the object goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vandrel::testing {

class SimProcess {
 public:
  // `work` receives the simulator's port file and its standard output; `extra` are further
  // options such as {"--main-file", path}. `port` 0 picks a free port.
  SimProcess(const std::filesystem::path& work, const std::filesystem::path& root,
             const std::filesystem::path& cert, const std::filesystem::path& key,
             std::vector<std::string> extra = {}, std::uint16_t port = 0);
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  std::uint16_t port() const { return port_; }
  // What it logged so far, one line per request.
  std::string output() const;
  // How many of its lines so far hold `text`.
  std::size_t count(std::string_view text) const;
  void stop();

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::filesystem::path output_path_;
};

}  // namespace vandrel::testing
