// The patch lifecycle under simulation: many seeded trials (see patch_trial.h), each checked
// against the model. A failing trial prints its seed; `--seed=N` runs that trial alone, and
// `--trials=N` and `--first-seed=N` choose how many are run and from which seed on.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "link/connection.h"
#include "simulation/patch_trial.h"

namespace {

std::optional<std::uint64_t> g_seed;
std::uint64_t g_first_seed = 1;
int g_trials = 2000;
// Reports a line for each failing trial and goes on to the end, for a survey of what fails.
bool g_survey = false;

std::string scratch_folder() {
  // A memory file system keeps thousands of small trees quick to make and remove.
  if (::access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return std::filesystem::temp_directory_path().string();
}

TEST(PatchSimulation, EveryTrialEndsAsTheModelSays) {
  const std::string scratch = scratch_folder();
  const auto started = std::chrono::steady_clock::now();
  int failed = 0;
  int run = 0;
  long long changes = 0;
  const int trials = g_seed ? 1 : g_trials;
  for (int i = 0; i < trials; ++i) {
    const std::uint64_t seed = g_seed ? *g_seed : g_first_seed + static_cast<std::uint64_t>(i);
    const vandrel::testing::sim::TrialResult result = vandrel::testing::sim::run_trial(seed, scratch, g_seed.has_value());
    ++run;
    changes += result.calm_changes;
    if (g_seed) std::cout << result.report;
    if (!result.passed) {
      ++failed;
      if (g_survey) {
        std::cout << "seed " << seed << ": " << result.report << "\n";
        continue;
      }
      ADD_FAILURE() << result.report << "replay it with: vandrel_simulation_tests --seed=" << seed;
      if (failed >= 5) break;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << "patch simulation: " << run << " trials from seed " << (g_seed ? *g_seed : g_first_seed) << ", "
            << failed << " failed, " << seconds << " s, " << (run > 0 ? changes / run : 0)
            << " changes to the disk in a calm trial on average\n";
  if (g_survey) {
    EXPECT_EQ(failed, 0);
  }
}

std::optional<std::string_view> value_of(std::string_view argument, std::string_view flag) {
  if (!argument.starts_with(flag)) return std::nullopt;
  return argument.substr(flag.size());
}

}  // namespace

int main(int argc, char** argv) {
  vandrel::link::ignore_sigpipe();
  if (const char* trials = std::getenv("VANDREL_SIM_TRIALS")) g_trials = std::atoi(trials);
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument(argv[i]);
    if (const auto seed = value_of(argument, "--seed=")) {
      g_seed = std::stoull(std::string(*seed));
    } else if (const auto first = value_of(argument, "--first-seed=")) {
      g_first_seed = std::stoull(std::string(*first));
    } else if (argument == "--survey") {
      g_survey = true;
    } else if (const auto trials = value_of(argument, "--trials=")) {
      g_trials = std::stoi(std::string(*trials));
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
