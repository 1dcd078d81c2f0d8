/*
 * Forks a child that runs the program with its output in two files, polls until it ends or its
 * time is up, and returns how it ended with the text of both files. The argument array and the
 * files are prepared before the fork. An overrun is a test failure, not an exception; trouble with
 * the files, the fork or the sandbox throws.
 */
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

ExitStatus wait_for_end(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    // With WNOHANG a result of 0 means the child still runs; that and an interrupted call both go
    // on to the deadline check.
    if (done < 0 && errno != EINTR) throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "the command did not end within " << limit.count() << " ms";
      ::kill(pid, SIGKILL);
      // Reaping the killed child fills `status`, so the result carries the signal that ended it.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (WIFEXITED(status)) return {true, WEXITSTATUS(status)};
  return {false, WTERMSIG(status)};
}

}  // namespace

CommandResult run_sandboxed_command(const std::filesystem::path& binary, const std::filesystem::path& tree,
                                    const std::vector<std::string>& arguments, std::chrono::milliseconds limit) {
  const std::filesystem::path base = tree.parent_path() / (tree.filename().string() + ".command");
  const std::filesystem::path out_path = base.string() + ".stdout";
  const std::filesystem::path err_path = base.string() + ".stderr";
  const std::string tree_text = std::filesystem::absolute(tree).string();
  std::vector<std::string> words{std::filesystem::absolute(binary).string()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // argv points into the strings of `words`, which must not grow or change from here on.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0 || err < 0) throw std::runtime_error("cannot open the output files beside " + tree.string());
  const pid_t pid = ::fork();
  if (pid == 0) exec_in_sandbox(tree_text.c_str(), argv.data(), out, err);
  // close() may overwrite errno, so fork's error is kept first.
  const int fork_errno = errno;
  ::close(out);
  ::close(err);
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(fork_errno));

  // Braced initialisers run from left to right, so the wait is over before either file is read.
  CommandResult result{wait_for_end(pid, limit), read_file(out_path), read_file(err_path)};
  if (result.status.exited && result.status.code == kSandboxFailed) {
    throw std::runtime_error("the sandbox could not be set up");
  }
  return result;
}

}  // namespace vandrel::testing
