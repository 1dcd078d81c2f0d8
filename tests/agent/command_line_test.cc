/*
 * Runs parse_command_line over a table of argument lists and compares the Command each gives,
 * naming the arguments when a row fails.
 */
#include "agent/command_line.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace vandrel::agent {
namespace {

TEST(CommandLine, KnowsItsFormsAndRefusesEverythingElse) {
  struct Case {
    std::vector<std::string_view> arguments;
    Command expected;
  };
  // Order is free but repetition is not: --online --check gives check_online, while --check
  // --check is a usage_error. An empty argument is refused, unlike an empty list, which means run.
  const Case cases[] = {
      {{}, Command::run},
      {{"--version"}, Command::version},
      {{"--check"}, Command::check},
      {{"--check", "--online"}, Command::check_online},
      {{"--online", "--check"}, Command::check_online},
      {{"--online"}, Command::usage_error},
      {{"--check", "--check"}, Command::usage_error},
      {{"--check", "--online", "--online"}, Command::usage_error},
      {{"--version", "--check"}, Command::usage_error},
      {{"--check", "extra"}, Command::usage_error},
      {{"-t"}, Command::usage_error},
      {{"--help"}, Command::usage_error},
      {{"--Check"}, Command::usage_error},
      {{""}, Command::usage_error},
  };
  for (const Case& c : cases) {
    std::string shown;
    // The quotes keep an empty argument visible in the failure text, as ''.
    for (const std::string_view argument : c.arguments) shown += " '" + std::string(argument) + "'";
    EXPECT_EQ(parse_command_line(c.arguments), c.expected) << shown;
  }
}

}  // namespace
}  // namespace vandrel::agent
