/*
 * Runs the simulator as a child process with its output in a file, and takes the appearance of its
 * port file as the sign that it is ready. The constructor waits for that sign and then reads the
 * port. The output is read afresh at each question, so counts cover what was written up to then,
 * even after a stop.
 */
#include "support/sim_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.h"

namespace vandrel::testing {

SimProcess::SimProcess(const std::filesystem::path& work, const std::filesystem::path& root,
                       const std::filesystem::path& cert, const std::filesystem::path& key,
                       std::vector<std::string> extra, std::uint16_t port) {
  // Numbers the files, so several simulators of one test program can share a work folder.
  static int counter = 0;
  const std::string name = "sim" + std::to_string(++counter);
  const std::filesystem::path port_file = work / (name + ".port");
  output_path_ = work / (name + ".out");
  // A port file left by an earlier run would pass for a simulator that is ready.
  std::filesystem::remove(port_file);

  std::vector<std::string> args = {VANDREL_SIM_BINARY, "--listen", "127.0.0.1:" + std::to_string(port),
                                   "--root", root.string(), "--cert", cert.string(), "--key", key.string(),
                                   "--port-file", port_file.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const int out = ::open(output_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out);
  if (pid_ < 0) throw std::runtime_error("cannot fork vandrel-sim");

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(port_file)) {
    int status = 0;
    // A failed exec ends up here too, with exit status 127. The child is now reaped and its number
    // may go to another process, so pid_ is cleared.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("vandrel-sim ended at start: " + output());
    }
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("vandrel-sim did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream(port_file) >> port_;
}

SimProcess::~SimProcess() { stop(); }

void SimProcess::stop() {
  // A second stop does nothing, and kill() is kept from 0 and -1, which stand for groups of
  // processes.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string SimProcess::output() const { return read_file(output_path_); }

std::size_t SimProcess::count(std::string_view text) const {
  const std::string lines = output();
  std::size_t count = 0;
  std::size_t start = 0;
  // A line counts once however often it holds the text, and a last line without its newline counts
  // too.
  while (start < lines.size()) {
    std::size_t end = lines.find('\n', start);
    if (end == std::string::npos) end = lines.size();
    if (std::string_view(lines).substr(start, end - start).find(text) != std::string_view::npos) ++count;
    start = end + 1;
  }
  return count;
}

}  // namespace vandrel::testing
