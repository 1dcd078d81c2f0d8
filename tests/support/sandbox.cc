/*
 * Forks a child that rebuilds its view of the file system in a private mount namespace and then
 * becomes the program under test. The constructor prepares strings, output files and environment
 * before the fork, and exec_in_sandbox turns them into mounts, descriptors and an exec. The parent
 * learns of a failed setup only through the exit status kSandboxFailed, which wait_for() turns
 * into an exception. Both wait_for() and stop() reap the child and keep its end in status_, so
 * that later calls answer from there.
 */
#include "support/sandbox.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "support/temp_dir.h"

namespace vandrel::testing {
namespace {

// Exit status 3 gives {true, 3}; death by SIGKILL gives {false, 9}.
ExitStatus decode(int status) {
  if (WIFEXITED(status)) return {true, WEXITSTATUS(status)};
  return {false, WTERMSIG(status)};
}

}  // namespace

// The order of the mounts matters: /opt is covered first, so `tree` must lie outside it to be
// found by the bind, and a small disk goes on last because its folder is part of the bound tree.
// Failures end in _exit, which skips the exit handlers and buffered output copied from the parent.
[[noreturn]] void exec_in_sandbox(const char* tree, char* const argv[], int out, int err, const SmallDiskMount* disk,
                                  char* const envp[], const char* metrics_folder) {
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", "/opt", "tmpfs", 0, "mode=0755") != 0 || ::mkdir("/opt/tarvex", 0755) != 0 ||
      ::mount(tree, "/opt/tarvex", nullptr, MS_BIND, nullptr) != 0) {
    ::_exit(kSandboxFailed);
  }
  // The host's metrics folder, if it has one, is covered too: the agent writes its metrics there,
  // into an empty tmpfs or the test's own folder.
  struct stat metrics {};
  // A host without the folder has nothing to cover, so a failed stat skips the mount and is no
  // error.
  if (::stat(kHostMetricsFolder, &metrics) == 0 &&
      (metrics_folder != nullptr ? ::mount(metrics_folder, kHostMetricsFolder, nullptr, MS_BIND, nullptr)
                                 : ::mount("tmpfs", kHostMetricsFolder, "tmpfs", 0, "mode=0755")) != 0) {
    ::_exit(kSandboxFailed);
  }
  if (disk != nullptr) {
    if (::mount("tmpfs", disk->folder.c_str(), "tmpfs", 0, disk->options.c_str()) != 0) ::_exit(kSandboxFailed);
    const int filler = ::open(disk->filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    // fallocate reserves the blocks, where merely setting the file's length would leave a hole
    // that takes no room on the tmpfs.
    if (filler < 0 || ::fallocate(filler, 0, 0, disk->filler_bytes) != 0) ::_exit(kSandboxFailed);
    ::close(filler);
  }
  // The copies made by dup2 do not inherit close-on-exec, so they survive the exec while the
  // original descriptors close.
  if ((out >= 0 && ::dup2(out, STDOUT_FILENO) < 0) || (err >= 0 && ::dup2(err, STDERR_FILENO) < 0)) {
    ::_exit(kSandboxFailed);
  }
  // As a service manager starts it: no signal blocked and none ignored, whatever this test
  // process has set for itself.
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  // Exec resets caught signals but keeps ignored ones ignored, hence the explicit reset. The calls
  // for SIGKILL and SIGSTOP fail, which does no harm as those cannot be changed anyway.
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &default_action, nullptr);
  if (envp != nullptr) {
    ::execve(argv[0], argv, envp);
  } else {
    ::execv(argv[0], argv);
  }
  ::_exit(127);
}

// Tries the first mounts in a throwaway child, so that this process stays in its own namespace.
// The answer is worked out once and kept.
bool sandbox_available() {
  static const bool available = [] {
    if (::geteuid() != 0) return false;
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tmpfs", "/opt", "tmpfs", 0, "mode=0755") != 0) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }();
  return available;
}

SandboxedProcess::SandboxedProcess(const std::filesystem::path& binary, const std::filesystem::path& tree,
                                   std::optional<SmallDisk> small_disk, const std::vector<std::string>& environment,
                                   const std::filesystem::path& metrics_folder)
    : stdout_path_(tree.parent_path() / (tree.filename().string() + ".stdout")),
      stderr_path_(tree.parent_path() / (tree.filename().string() + ".stderr")) {
  const std::string tree_text = std::filesystem::absolute(tree).string();
  const std::string binary_text = std::filesystem::absolute(binary).string();
  const std::string metrics_text = metrics_folder.empty() ? std::string() : std::filesystem::absolute(metrics_folder).string();
  const int out = ::open(stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::optional<SmallDiskMount> disk;
  if (small_disk) {
    const std::string folder = "/opt/tarvex/" + small_disk->folder;
    // For the folder "server/data" the disk is mounted at /opt/tarvex/server/data and its filler
    // is /opt/tarvex/server/data/filler.
    disk = SmallDiskMount{folder, "size=" + std::to_string(small_disk->bytes) + ",mode=0755", folder + "/filler",
                          static_cast<off_t>(small_disk->filler)};
  }
  // The child's environment, made before the fork: this process's, each given name replaced.
  std::vector<std::string> variables;
  if (!environment.empty()) {
    for (char** variable = environ; *variable != nullptr; ++variable) {
      const std::string_view entry(*variable);
      // Whole names are compared: a given "PATH=/x" drops the inherited PATH entry but keeps
      // PATH_EXTRA. Dropping it matters because a lookup would normally find the first of two
      // entries.
      const bool replaced = std::any_of(environment.begin(), environment.end(), [&entry](const std::string& given) {
        const std::size_t name_end = given.find('=');
        return entry.substr(0, entry.find('=')) == std::string_view(given).substr(0, name_end);
      });
      if (!replaced) variables.emplace_back(entry);
    }
    variables.insert(variables.end(), environment.begin(), environment.end());
  }
  std::vector<char*> envp;
  // These pointers lead into the strings of `variables`, which must not change or grow from here
  // until the exec.
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  pid_ = ::fork();
  std::string binary_word = binary_text;
  char* const argv[] = {binary_word.data(), nullptr};
  if (pid_ == 0) {
    exec_in_sandbox(tree_text.c_str(), argv, out, err, disk ? &*disk : nullptr,
                    environment.empty() ? nullptr : envp.data(), metrics_text.empty() ? nullptr : metrics_text.c_str());
  }
  // Saved at once, since the closes below may overwrite errno.
  const int fork_errno = errno;
  if (out >= 0) ::close(out);
  if (err >= 0) ::close(err);
  if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(fork_errno));
}

SandboxedProcess::~SandboxedProcess() {
  // Without a status the child has not been reaped. SIGKILL cannot be caught or ignored, so the
  // wait inside stop() comes to an end.
  if (!status_ && pid_ > 0) stop(SIGKILL);
}

// Polls every 20 milliseconds. The child is checked before the deadline, so a limit of zero still
// notices one that has already ended.
std::optional<ExitStatus> SandboxedProcess::wait_for(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!status_) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = decode(status);
      // The status is stored before the throw, so the destructor does not signal a child that is
      // already reaped.
      if (status_->exited && status_->code == kSandboxFailed) {
        throw std::runtime_error("the sandbox could not be set up");
      }
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

// Waits without a limit, so a signal that the process survives keeps the caller here until it ends
// some other way.
ExitStatus SandboxedProcess::stop(int signal) {
  // Once reaped, the pid may belong to another process and must not be signalled.
  if (status_) return *status_;
  ::kill(pid_, signal);
  int status = 0;
  // A signal handled in this process can interrupt the wait, which is then simply taken up again.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = decode(status);
  return *status_;
}

std::filesystem::path SandboxedProcess::seen_path(const std::filesystem::path& relative) const {
  // /proc/<pid>/root resolves paths in the mount namespace of that process, so the test reaches
  // mounts that its own namespace lacks.
  return std::filesystem::path("/proc") / std::to_string(pid_) / "root/opt/tarvex" / relative;
}

bool SandboxedProcess::wait_for_nameless_file(std::string_view folder, std::chrono::milliseconds limit) const {
  const std::filesystem::path descriptors = "/proc/" + std::to_string(pid_) + "/fd";
  const auto writing = [&] {
    // Descriptors can close and the process can end during the scan; with an error code this reads
    // as no match instead of throwing.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(descriptors, error)) {
      const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
      // The kernel adds " (deleted)" to the link of an open file that has no name, which covers
      // files made with O_TMPFILE as well as unlinked ones.
      if (target.starts_with(folder) && target.ends_with(" (deleted)")) return true;
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!writing()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

std::string SandboxedProcess::standard_output() const { return read_file(stdout_path_); }
std::string SandboxedProcess::standard_error() const { return read_file(stderr_path_); }

}  // namespace vandrel::testing
