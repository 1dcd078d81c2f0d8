// The health checks as the host has them: which files of the folder are checks and why the others
// are passed over, and how real processes end as checks (output bounded, a child left behind, a
// check that ignores SIGTERM, an interpreter that is missing, what the check is given).

#include "local/health_checks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace vandrel::local {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

void script(const fs::path& path, const std::string& body, fs::perms mode = fs::perms(0755)) {
  write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, mode);
}

std::vector<std::string> names(const HealthChecks& checks) {
  std::vector<std::string> all;
  for (const HealthCheck& check : checks.checks) all.push_back(check.name + (check.refusal.empty() ? "" : " (refused)"));
  return all;
}

std::vector<std::string> passed_over(const HealthChecks& checks) {
  std::vector<std::string> all;
  for (const PassedOver& passed : checks.passed_over) all.push_back(passed.name + ": " + passed.why);
  return all;
}

TEST(HealthChecksTest, OnlyExecutableFilesWithRunPartsNamesAreChecksAndEveryOtherEntryIsNamedWithWhy) {
  TempDir dir;
  const fs::path folder = dir.path() / "health_checks";
  EXPECT_FALSE(find_health_checks(folder).folder_present);
  fs::create_directory(folder);
  const HealthChecks empty = find_health_checks(folder);
  EXPECT_TRUE(empty.folder_present);
  EXPECT_FALSE(empty.any());

  script(folder / "20-http", "exit 0\n");
  script(folder / "10_db", "exit 0\n");
  script(folder / "Z", "exit 0\n");
  script(folder / "30-old.dpkg-old", "exit 0\n");
  script(folder / "40-edit~", "exit 0\n");
  script(folder / ".50-hidden", "exit 0\n");
  script(folder / "60-plain", "exit 0\n", fs::perms(0644));
  script(folder / "70-open", "exit 0\n", fs::perms(0757));
  fs::create_directory(folder / "80-folder");
  fs::create_symlink(folder / "20-http", folder / "90-link");
  fs::create_directory_symlink(dir.path(), folder / "91-link-to-folder");
  ASSERT_EQ(::mkfifo((folder / "92-fifo").c_str(), 0755), 0);

  const HealthChecks found = find_health_checks(folder);
  EXPECT_EQ(found.problem, "");
  // Bytewise order: digits before capitals before "_"-free names.
  EXPECT_EQ(names(found), (std::vector<std::string>{"10_db", "20-http", "70-open (refused)", "Z"}));
  EXPECT_EQ(found.checks[2].refusal, "not run: other accounts may write it");
  EXPECT_EQ(passed_over(found), (std::vector<std::string>{
                                    ".50-hidden: its name holds more than letters, digits, '-' and '_'",
                                    "30-old.dpkg-old: its name holds more than letters, digits, '-' and '_'",
                                    "40-edit~: its name holds more than letters, digits, '-' and '_'",
                                    "60-plain: not executable",
                                    "80-folder: a folder",
                                    "90-link: a symbolic link",
                                    "91-link-to-folder: a symbolic link",
                                    "92-fifo: a FIFO",
                                }));
}

TEST(HealthChecksTest, AFolderThatCannotBeUsedIsAProblemThatFailsClosed) {
  TempDir dir;
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0700), 0);
  const HealthChecks not_folder = find_health_checks(fifo);
  EXPECT_TRUE(not_folder.folder_present);
  EXPECT_EQ(not_folder.problem, fifo.string() + " is not a folder");
  EXPECT_TRUE(not_folder.any());

  const fs::path open = dir.path() / "open";
  fs::create_directory(open);
  script(open / "10-a", "exit 0\n");
  fs::permissions(open, fs::perms(0777));
  const HealthChecks others = find_health_checks(open);
  EXPECT_NE(others.problem.find("is not the agent's alone: other accounts may write it"), std::string::npos)
      << others.problem;
  EXPECT_TRUE(others.checks.empty());
}

TEST(HealthChecksTest, RealChecksEndAsTheirProcessesDoBoundedAndWholeGroupsGone) {
  TempDir dir;
  const fs::path folder = dir.path() / "health_checks";
  const fs::path server = dir.path() / "server";
  fs::create_directories(folder);
  fs::create_directories(server);
  write_file(server / "marker", "here");
  struct Case {
    const char* name;
    std::string body;
    bool passed;
    std::string result;
    std::string first_line;
    std::chrono::milliseconds limit = kHealthCheckLimit;
  };
  const Case cases[] = {
      {"passes", "exit 0\n", true, "exit status 0", ""},
      {"fails-with-output", "echo 'HTTP 500'; echo second; exit 3\n", false, "exit status 3", "HTTP 500"},
      {"sees-what-it-is-given",
       "read line && exit 9\n"  // standard input is /dev/null: nothing to read
       "[ \"$#\" = 0 ] || exit 8\n"
       "[ \"$(cat marker)\" = here ] || exit 7\n"
       "[ \"$VANDREL_PATCH_TIME\" = 1800000000 ] || exit 6\n"
       "[ \"$(cut -d' ' -f5 /proc/$$/stat)\" = \"$$\" ] || exit 5\n"
       "echo \"$VANDREL_PATCH_TIME in $(pwd)\"\n",
       true, "exit status 0", "1800000000 in " + fs::canonical(server).string()},
      {"prints-100-MiB", "head -c 104857600 /dev/zero | tr '\\0' x\n", true, "exit status 0",
       std::string(kFirstLineLimit, 'x')},
      {"leaves-a-child-holding-its-output", "sleep 30 &\necho started\nexit 0\n", true, "exit status 0", "started"},
      {"ignores-sigterm", "trap '' TERM\nsleep 30\n", false, "killed after 500 ms", "", std::chrono::milliseconds(500)},
      {"interpreter-missing", "", false, "not started: ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "interpreter-missing") {
      write_file(folder / c.name, "#!/nonexistent/interpreter\n");
      fs::permissions(folder / c.name, fs::perms(0755));
    } else {
      script(folder / c.name, c.body);
    }
    ChildProcessRunner runner;
    const auto started = std::chrono::steady_clock::now();
    const HealthCheckResult result = run_health_check(runner, folder, HealthCheck{c.name, ""}, server, "1800000000",
                                                      {}, c.limit);
    EXPECT_EQ(result.passed, c.passed);
    EXPECT_TRUE(result.result.starts_with(c.result)) << result.result;
    EXPECT_EQ(result.first_line, c.first_line);
    EXPECT_LE(result.output.size(), kHealthCheckOutputLimit);
    // A child that holds the output open, or a check that ignores SIGTERM, is not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  }
  // The 100 MiB were read and dropped past the limit.
  ChildProcessRunner runner;
  const HealthCheckResult loud =
      run_health_check(runner, folder, HealthCheck{"prints-100-MiB", ""}, server, "1800000000", {});
  EXPECT_EQ(loud.output.size(), kHealthCheckOutputLimit);
  EXPECT_TRUE(loud.output_cut);
  // A check refused for who may write it does not run at all.
  const HealthCheckResult refused = run_health_check(runner, folder, HealthCheck{"passes", "not run: because"}, server,
                                                     "1800000000", {});
  EXPECT_FALSE(refused.passed);
  EXPECT_EQ(refused.result, "not run: because");
}

}  // namespace
}  // namespace vandrel::local
