#include "agent/command_line.h"

namespace vandrel::agent {

Command parse_command_line(std::span<const std::string_view> arguments) {
  if (arguments.empty()) return Command::run;
  if (arguments.size() == 1) {
    if (arguments[0] == "--version") return Command::version;
    if (arguments[0] == "--check") return Command::check;
    if (arguments[0] == "--rollback") return Command::rollback;
    if (arguments[0] == "--retry-failed") return Command::retry_failed;
    return Command::usage_error;
  }
  if (arguments.size() == 2) {
    const bool check_first = arguments[0] == "--check" && arguments[1] == "--online";
    const bool online_first = arguments[0] == "--online" && arguments[1] == "--check";
    if (check_first || online_first) return Command::check_online;
  }
  return Command::usage_error;
}

std::string usage_text(std::string_view program) {
  const std::string name(program);
  const std::string indent(std::string_view("usage: ").size(), ' ');
  // The explanations start in one column, after the longest form.
  const std::string column(indent.size() + name.size() + std::string_view(" --check [--online] ").size(), ' ');
  return "usage: " + name + "                    run the agent (as its service does)\n" +
         indent + name + " --version          print the version and the expected server name\n" +
         indent + name + " --check [--online] check the installation under /opt/tarvex and, with\n" +
         column + "--online, ask each configured vandrel once; exit status\n" +
         column + "0 when all is well, 1 otherwise\n" +
         indent + name + " --rollback         ask the running agent to undo the last kept patch and\n" +
         column + "wait for it; exit status 0 when the patch time before it\n" +
         column + "is back and the server runs on it, 1 otherwise\n" +
         indent + name + " --retry-failed     forget the patches remembered as failed, so that the\n" +
         column + "vandrel's offer of them is fetched again\n";
}

}  // namespace vandrel::agent
