#include "local/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace vandrel::local {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Without a process descriptor the end of the program is noticed by looking this often.
constexpr milliseconds kExitCheckInterval{20};
// Longer limits are cut to this one, so that a deadline never overflows the clock.
constexpr milliseconds kLongestLimit = std::chrono::hours(24 * 365);
// Read at most this much per wake-up, so that a program that writes without pause cannot keep
// the time limit from being checked.
constexpr std::size_t kReadPerWake = 1 << 16;

std::string join(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& arg : argv) {
    if (!text.empty()) text += ' ';
    text += arg;
  }
  return text;
}

std::string describe_limit(milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

class SpawnAttributes {
 public:
  // Every signal back to its default handling and none blocked: whatever the agent ignores or
  // blocks must not leak into the programs it runs.
  explicit SpawnAttributes(bool own_process_group) {
    if (const int error = posix_spawnattr_init(&attributes_); error != 0) fail(error);
    // sigfillset() leaves out the two real-time signals the C library keeps for itself, and the
    // spawn would then leave them ignored in the child; setting every bit covers them too.
    sigset_t all;
    std::memset(&all, 0xff, sizeof all);
    sigset_t none;
    sigemptyset(&none);
    check(posix_spawnattr_setsigdefault(&attributes_, &all));
    check(posix_spawnattr_setsigmask(&attributes_, &none));
    int flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (own_process_group) {
      check(posix_spawnattr_setpgroup(&attributes_, 0));
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    check(posix_spawnattr_setflags(&attributes_, static_cast<short>(flags)));
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  void check(int error) {
    if (error == 0) return;
    posix_spawnattr_destroy(&attributes_);
    fail(error);
  }
  [[noreturn]] static void fail(int error) {
    throw std::runtime_error(std::string("cannot prepare to start a program: ") + std::strerror(error));
  }

  posix_spawnattr_t attributes_{};
};

class FileActions {
 public:
  FileActions() {
    if (const int error = posix_spawn_file_actions_init(&actions_); error != 0) fail(error);
  }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  void dup2(int fd, int target) {
    if (const int error = posix_spawn_file_actions_adddup2(&actions_, fd, target); error != 0) fail(error);
  }
  void open(int target, const char* path, int flags) {
    if (const int error = posix_spawn_file_actions_addopen(&actions_, target, path, flags, 0); error != 0) fail(error);
  }
  void chdir(const std::string& folder) {
    if (const int error = posix_spawn_file_actions_addchdir_np(&actions_, folder.c_str()); error != 0) fail(error);
  }
  // Every descriptor is opened close-on-exec already; this also covers one opened without the
  // flag by a library or by a mistake.
  void close_from([[maybe_unused]] int first) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    if (const int error = posix_spawn_file_actions_addclosefrom_np(&actions_, first); error != 0) {
      fail(error);
    }
#endif
  }

  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  [[noreturn]] static void fail(int error) {
    throw std::runtime_error(std::string("cannot prepare to start a program: ") + std::strerror(error));
  }

  posix_spawn_file_actions_t actions_{};
};

enum class PipeState { open, ended };

// Appends what the pipe holds now, at most `most` bytes, without waiting for more.
PipeState read_available(int fd, std::string& out, std::size_t most, const std::string& command) {
  char buffer[16384];
  while (most > 0) {
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, most));
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      most -= static_cast<std::size_t>(n);
    } else if (n == 0) {
      return PipeState::ended;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return PipeState::open;
    } else if (errno != EINTR) {
      throw std::runtime_error("cannot read the output of " + command + ": " + std::strerror(errno));
    }
  }
  return PipeState::open;
}

ChildExit exit_from_status(int status) {
  if (WIFSIGNALED(status)) return {true, WTERMSIG(status)};
  return {false, WEXITSTATUS(status)};
}

}  // namespace

std::string ChildExit::describe() const {
  if (!signalled) return "exit status " + std::to_string(code);
  const char* name = sigdescr_np(code);
  return "killed by signal " + std::to_string(code) + " (" + (name != nullptr ? name : "unknown") + ")";
}

ChildProcess::ChildProcess(std::vector<std::string> argv, ChildOutput output, ProgramLookup lookup,
                           base::SteadyNow now, ChildSetup setup)
    : argv_(std::move(argv)), now_(std::move(now)), setup_(std::move(setup)) {
  if (argv_.empty()) throw std::invalid_argument("no program to start");
  const SpawnAttributes attributes(setup_.own_process_group);
  FileActions actions;
  if (setup_.input_from_null) actions.open(STDIN_FILENO, "/dev/null", O_RDONLY);
  if (!setup_.working_folder.empty()) actions.chdir(setup_.working_folder);
  base::UniqueFd write_end;  // the child's end, closed here once the child has its copy
  if (output == ChildOutput::capture) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      throw std::runtime_error("cannot create the output pipe for " + argv_[0] + ": " + std::strerror(errno));
    }
    output_.reset(ends[0]);
    write_end.reset(ends[1]);
    // Only the agent's end: the child writes to a blocking pipe as it would to any stdout.
    if (::fcntl(output_.get(), F_SETFL, O_NONBLOCK) != 0) {
      throw std::runtime_error("cannot set up the output pipe for " + argv_[0] + ": " + std::strerror(errno));
    }
    actions.dup2(write_end.get(), STDOUT_FILENO);
  }
  actions.close_from(STDERR_FILENO + 1);

  std::vector<char*> args;
  args.reserve(argv_.size() + 1);
  for (auto& arg : argv_) args.push_back(arg.data());
  args.push_back(nullptr);

  // The agent's environment with the setup's variables in place of any of the same name.
  std::vector<char*> environment;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string_view text(*variable);
    const bool replaced = std::any_of(setup_.environment.begin(), setup_.environment.end(), [text](const std::string& added) {
      const std::size_t equals = added.find('=');
      return text.substr(0, text.find('=')) == std::string_view(added).substr(0, equals);
    });
    if (!replaced) environment.push_back(*variable);
  }
  for (std::string& added : setup_.environment) environment.push_back(added.data());
  environment.push_back(nullptr);

  started_ = now_();
  pid_t pid = -1;
  const int error = lookup == ProgramLookup::search_path
                        ? ::posix_spawnp(&pid, argv_[0].c_str(), actions.get(), attributes.get(),
                                         args.data(), environment.data())
                        : ::posix_spawn(&pid, argv_[0].c_str(), actions.get(), attributes.get(),
                                        args.data(), environment.data());
  if (error != 0) throw std::runtime_error("cannot start " + argv_[0] + ": " + std::strerror(error));
  pid_ = pid;
  // Process descriptors are close-on-exec by nature. Where there are none, wait() looks for the
  // end of the program at short intervals instead.
  exit_fd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) kill_and_reap();
}

void ChildProcess::kill_and_reap() noexcept {
  // The whole group: what the program started goes with it.
  if (setup_.own_process_group) ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

ChildResult ChildProcess::wait(std::optional<milliseconds> limit, const Heartbeat& heartbeat,
                               milliseconds heartbeat_every) {
  if (pid_ <= 0) throw std::logic_error("the program " + argv_[0] + " was already waited for");
  std::optional<steady_clock::time_point> deadline;
  if (limit) deadline = started_ + std::min(*limit, kLongestLimit);

  ChildResult result;
  const std::string command = join(argv_);
  auto next_heartbeat = now_() + heartbeat_every;
  for (;;) {
    if (heartbeat && now_() >= next_heartbeat) {
      heartbeat();
      next_heartbeat = now_() + heartbeat_every;
    }
    int status = 0;
    const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
    if (reaped < 0 && errno != EINTR) {
      const int error = errno;
      pid_ = -1;  // nothing left to reap
      throw std::runtime_error("cannot wait for " + command + ": " + std::strerror(error));
    }
    if (reaped == pid_) {
      pid_ = -1;
      if (output_) {
        // What the program wrote is in the pipe by now. Anything that arrives later comes from a
        // process it left behind and is not waited for.
        int pending = 0;
        const std::size_t most = ::ioctl(output_.get(), FIONREAD, &pending) == 0
                                     ? static_cast<std::size_t>(pending)
                                     : static_cast<std::size_t>(-1);
        read_available(output_.get(), result.output, most, command);
        output_.reset();
        bound_output(result);
      }
      // A group of its own ends with its leader: what it left running is not waited for.
      if (setup_.own_process_group) ::kill(-reaped, SIGKILL);
      result.exit = exit_from_status(status);
      return result;
    }

    int timeout = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<milliseconds>(*deadline - now_());
      if (left <= milliseconds::zero()) {
        kill_and_reap();
        throw ProgramOverran(command + " did not finish within " + describe_limit(*limit) +
                                 " and was killed");
      }
      timeout = static_cast<int>(std::min<milliseconds::rep>(left.count(), INT_MAX));
    }
    if (!exit_fd_ && (timeout < 0 || timeout > kExitCheckInterval.count())) {
      timeout = static_cast<int>(kExitCheckInterval.count());
    }
    if (heartbeat) {
      const auto until_heartbeat =
          std::max<milliseconds::rep>(std::chrono::ceil<milliseconds>(next_heartbeat - now_()).count(), 0);
      if (timeout < 0 || timeout > until_heartbeat) timeout = static_cast<int>(until_heartbeat);
    }

    pollfd watched[2];
    nfds_t count = 0;
    if (output_) watched[count++] = {output_.get(), POLLIN, 0};
    if (exit_fd_) watched[count++] = {exit_fd_.get(), POLLIN, 0};
    if (::poll(watched, count, timeout) < 0 && errno != EINTR) {
      throw std::runtime_error("cannot wait for " + command + ": " + std::strerror(errno));
    }
    if (output_ && watched[0].revents != 0 &&
        read_available(output_.get(), result.output, kReadPerWake, command) == PipeState::ended) {
      output_.reset();
    }
    bound_output(result);
  }
}

void ChildProcess::bound_output(ChildResult& result) const {
  if (result.output.size() <= setup_.output_limit) return;
  result.output.resize(setup_.output_limit);
  result.output_cut = true;
}

ChildResult run_program(std::vector<std::string> argv, ChildOutput output,
                        std::optional<std::chrono::milliseconds> limit, ProgramLookup lookup,
                        const Heartbeat& heartbeat, base::SteadyNow now, const ChildSetup& setup) {
  ChildProcess child(std::move(argv), output, lookup, std::move(now), setup);
  return child.wait(limit, heartbeat);
}

}  // namespace vandrel::local
