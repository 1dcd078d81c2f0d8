#include "support/sandboxed_command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.h"

namespace vandrel::testing {
namespace {

ExitStatus decode(int status) {
  if (WIFEXITED(status)) return {true, WEXITSTATUS(status)};
  return {false, WTERMSIG(status)};
}

// The exit status once the process ended within `limit`; nullopt while it runs.
std::optional<ExitStatus> poll_end(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return decode(status);
    if (done < 0 && errno != EINTR) throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

ExitStatus kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return decode(status);
}

// Starts `binary` with `arguments` in the sandbox, its output going to the two files.
pid_t start_command(const std::filesystem::path& binary, const std::filesystem::path& tree,
                    const std::vector<std::string>& arguments, const std::filesystem::path& out_path,
                    const std::filesystem::path& err_path) {
  const std::string tree_text = std::filesystem::absolute(tree).string();
  std::vector<std::string> words{std::filesystem::absolute(binary).string()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0 || err < 0) {
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
    throw std::runtime_error("cannot open the output files beside " + tree.string());
  }
  const pid_t pid = ::fork();
  if (pid == 0) exec_in_sandbox(tree_text.c_str(), argv.data(), out, err);
  const int fork_errno = errno;
  ::close(out);
  ::close(err);
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(fork_errno));
  return pid;
}

CommandResult collect(const ExitStatus& status, const std::filesystem::path& out_path,
                      const std::filesystem::path& err_path) {
  if (status.exited && status.code == kSandboxFailed) throw std::runtime_error("the sandbox could not be set up");
  return CommandResult{status, read_file(out_path), read_file(err_path)};
}

}  // namespace

CommandResult run_sandboxed_command(const std::filesystem::path& binary, const std::filesystem::path& tree,
                                    const std::vector<std::string>& arguments, std::chrono::milliseconds limit) {
  const std::filesystem::path base = tree.parent_path() / (tree.filename().string() + ".command");
  const std::filesystem::path out_path = base.string() + ".stdout";
  const std::filesystem::path err_path = base.string() + ".stderr";
  const pid_t pid = start_command(binary, tree, arguments, out_path, err_path);
  std::optional<ExitStatus> status = poll_end(pid, limit);
  if (!status) {
    ADD_FAILURE() << "the command did not end within " << limit.count() << " ms";
    status = kill_and_reap(pid);
  }
  return collect(*status, out_path, err_path);
}

BackgroundCommand::BackgroundCommand(const std::filesystem::path& binary, const std::filesystem::path& tree,
                                     const std::vector<std::string>& arguments) {
  static int counter = 0;
  const std::string base =
      (tree.parent_path() / (tree.filename().string() + ".background" + std::to_string(++counter))).string();
  out_path_ = base + ".stdout";
  err_path_ = base + ".stderr";
  pid_ = start_command(binary, tree, arguments, out_path_, err_path_);
}

BackgroundCommand::~BackgroundCommand() {
  if (pid_ > 0) kill_and_reap(pid_);
}

std::optional<CommandResult> BackgroundCommand::wait_for(std::chrono::milliseconds limit) {
  if (!result_ && pid_ > 0) {
    const std::optional<ExitStatus> status = poll_end(pid_, limit);
    if (!status) return std::nullopt;
    pid_ = -1;  // reaped
    result_ = collect(*status, out_path_, err_path_);
  }
  return result_;
}

std::string BackgroundCommand::standard_output() const { return read_file(out_path_); }

}  // namespace vandrel::testing
