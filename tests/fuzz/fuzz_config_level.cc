// The agent config's level line: the first line that holds "LOG_LEVEL = " sets the log threshold.
// The fuzz input is config.py.
//
// Invariants: reading it from the text and building the agent log from the file agree; the level
// is warning exactly when no line holds the key, and otherwise info, debug or error as that line
// holds "INFO", "DEBUG" or neither; reading fails only for a line that is not UTF-8 at or before
// the key line; line ends of any kind and lines after the key line change nothing; the log then
// writes exactly the records at or above that level.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/utf8.h"
#include "fuzz_support.h"
#include "local/agent_log.h"
#include "local/text_file.h"

namespace {

namespace fs = std::filesystem;
using vandrel::fuzz::require;
using vandrel::local::LogLevel;

std::optional<LogLevel> threshold_of(std::string_view text) {
  try {
    return vandrel::local::log_threshold_from(text, "config.py");
  } catch (const vandrel::local::InvalidText& failure) {
    require(std::string_view(failure.what()) == "config.py is not valid UTF-8", "the failure names the file");
    return std::nullopt;
  }
}

// The level of the first line holding the key, line by line as the header of text_file.h cuts
// them; nullopt when a line that is not UTF-8 comes first.
std::optional<LogLevel> expected_threshold(std::string_view content) {
  while (!content.empty()) {
    const std::size_t end = content.find_first_of("\r\n");
    const std::string_view line = content.substr(0, end);
    if (!vandrel::base::is_valid_utf8(line)) return std::nullopt;
    if (line.find("LOG_LEVEL = ") != std::string_view::npos) {
      if (line.find("INFO") != std::string_view::npos) return LogLevel::info;
      if (line.find("DEBUG") != std::string_view::npos) return LogLevel::debug;
      return LogLevel::error;
    }
    if (end == std::string_view::npos) break;
    const bool crlf = content[end] == '\r' && end + 1 < content.size() && content[end + 1] == '\n';
    content.remove_prefix(end + (crlf ? 2 : 1));
  }
  return LogLevel::warning;
}

std::size_t lines_in(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n'));
}

}  // namespace

// libFuzzer names the entry point.
// NOLINTNEXTLINE(readability-identifier-naming)
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const vandrel::fuzz::TempFolder folder;
  const std::string content(vandrel::fuzz::as_text(data, size));
  const std::optional<LogLevel> threshold = threshold_of(content);
  require(threshold == expected_threshold(content), "the first key line decides, as far as it is UTF-8");

  // The same line with other line ends, and with anything after it, decides the same.
  std::string lf_only = content;
  for (char& c : lf_only) c = c == '\r' ? '\n' : c;
  if (threshold) require(threshold_of(lf_only) == threshold, "line ends of any kind count alike");
  if (threshold && *threshold != LogLevel::warning) {
    require(threshold_of(content + "\nLOG_LEVEL = INFO\n\xff") == threshold, "lines after the key line change nothing");
  }

  // The agent log built from the file takes the same threshold and writes by it.
  const fs::path config = folder.path() / "config.py";
  const fs::path logs = folder.path() / "logs";
  fs::remove_all(logs);
  fs::create_directory(logs);
  {
    std::ofstream out(config, std::ios::binary | std::ios::trunc);
    out << content;
  }
  const auto clock = [] { return std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 50)); };
  try {
    vandrel::local::AgentLog log(logs, config, clock);
    require(threshold && log.threshold() == *threshold, "the agent log takes the threshold of its config");
    log.write(LogLevel::debug, "d");
    log.info("i");
    log.write(LogLevel::warning, "w");
    log.error("e");
    const int expected = *threshold == LogLevel::debug ? 4 : *threshold == LogLevel::info ? 3 : *threshold == LogLevel::warning ? 2 : 1;
    require(lines_in(logs / "vandrel_agent.log") == static_cast<std::size_t>(expected),
            "records at or above the threshold are written, others not");
  } catch (const vandrel::local::InvalidText&) {
    require(!threshold, "building the log fails only for a config that cannot be read");
  }
  return 0;
}
