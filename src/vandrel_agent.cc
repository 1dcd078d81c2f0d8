// The process entry: wires the real environment and runs what the command line asks for.
//
// Without arguments (as the service manager starts it) it takes the installation's agent lock,
// builds the one agent and runs it for ever; a lock another agent process holds, or a failure
// while the agent is built, ends the process with a report on standard error and exit status 1. "--version", "--check [--online]", "--rollback" and "--retry-failed" are for an operator and end
// by themselves (see agent/command_line.h, agent/check.h and agent/operator_commands.h); anything else prints the usage and exits with 2. No
// environment variable configures it.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <ostream>
#include <span>
#include <streambuf>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/check.h"
#include "agent/command_line.h"
#include "agent/operator_commands.h"
#include "agent/environment.h"
#include "agent/vandrel_agent.h"
#include "link/connection.h"
#include "local/agent_lock.h"

#ifndef VANDREL_SERVER_NAME
#error "VANDREL_SERVER_NAME must be set by the build"
#endif
#ifndef VANDREL_VERSION
#error "VANDREL_VERSION must be set by the build"
#endif

namespace {

constexpr int kUsageError = 2;

// An output stream straight onto a descriptor, for --check. The standard streams are left out of
// the program on purpose: bringing them in sets up every facet of the C++ locale when the process
// starts, some hundreds of KiB of memory that the long-running agent would keep and never use.
class DescriptorOutput : public std::streambuf {
 public:
  explicit DescriptorOutput(int fd) : fd_(fd) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    std::streamsize done = 0;
    while (done < size) {
      const ssize_t n = ::write(fd_, data + done, static_cast<std::size_t>(size - done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += n;
    }
    return done;
  }

 private:
  int fd_;
};

void print(std::FILE* to, std::string_view text) { std::fwrite(text.data(), 1, text.size(), to); }

int run_agent() {
  try {
    vandrel::agent::Environment env = vandrel::agent::production_environment(VANDREL_SERVER_NAME);
    // Before the agent reads or writes anything of the installation: a second agent process would
    // apply the same patches and run the same one-shot script again. Held until the process ends.
    const vandrel::local::AgentLock lock(env.installation.agent_lock_file());
    vandrel::agent::VandrelAgent agent(std::move(env));
    agent.SvcDoRun();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "vandrel_agent: cannot start: %s\n", failure.what());
    return 1;
  }
  return 0;
}

int run_check(bool online) {
  DescriptorOutput out_buffer(STDOUT_FILENO);
  DescriptorOutput err_buffer(STDERR_FILENO);
  std::ostream out(&out_buffer);
  std::ostream err(&err_buffer);
  try {
    const bool all_well = vandrel::agent::check_installation(
        vandrel::agent::production_environment(VANDREL_SERVER_NAME), online, out, err);
    return all_well ? 0 : 1;
  } catch (const std::exception& failure) {
    err << "check: " << failure.what() << '\n';
    return 1;
  }
}

// --rollback and --retry-failed, on the real installation and clock.
int run_operator_command(vandrel::agent::Command command) {
  DescriptorOutput out_buffer(STDOUT_FILENO);
  DescriptorOutput err_buffer(STDERR_FILENO);
  std::ostream out(&out_buffer);
  std::ostream err(&err_buffer);
  const vandrel::agent::Environment env = vandrel::agent::production_environment(VANDREL_SERVER_NAME);
  if (command == vandrel::agent::Command::retry_failed) return vandrel::agent::retry_failed(env.installation, out, err);
  const vandrel::agent::CommandClock clock{env.steady, env.sleep};
  return vandrel::agent::ask_for_rollback(env.installation, clock, out, err);
}

}  // namespace

int main(int argc, char* argv[]) {
  vandrel::link::ignore_sigpipe();
  const std::span<char*> given(argv, static_cast<std::size_t>(argc));
  const std::vector<std::string_view> arguments(given.begin() + (given.empty() ? 0 : 1), given.end());
  const vandrel::agent::Command command = vandrel::agent::parse_command_line(arguments);
  switch (command) {
    case vandrel::agent::Command::run:
      return run_agent();
    case vandrel::agent::Command::version:
      print(stdout, std::string("vandrel_agent ") + VANDREL_VERSION + " (server name " + VANDREL_SERVER_NAME + ")\n");
      return 0;
    case vandrel::agent::Command::check:
      return run_check(false);
    case vandrel::agent::Command::check_online:
      return run_check(true);
    case vandrel::agent::Command::rollback:
    case vandrel::agent::Command::retry_failed:
      return run_operator_command(command);
    case vandrel::agent::Command::usage_error:
      break;
  }
  print(stderr, vandrel::agent::usage_text("vandrel_agent"));
  return kUsageError;
}
