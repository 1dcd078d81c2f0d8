#include "support/timeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <utility>

#include "support/temp_dir.h"

namespace vandrel::testing {
namespace {

std::size_t count_lines(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return static_cast<std::size_t>(
      std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string shell_quoted(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

Timeline::Timeline(std::filesystem::path events_file, const AgentTree& tree)
    : events_file_(std::move(events_file)), tree_(tree) {
  write_file(events_file_, "");
}

void Timeline::add(std::string_view event) {
  const std::lock_guard lock(mutex_);
  std::ofstream out(events_file_, std::ios::binary | std::ios::app);
  out << count_lines(tree_.log_file()) << '\t' << event << '\n';
}

std::string Timeline::shell_note_function() const {
  // The log is counted the way add() counts it: by its line feeds.
  return "note() { printf '%s\\t%s\\n' \"$(cat " + shell_quoted(tree_.log_file().string()) +
         " 2>/dev/null | wc -l)\" \"$*\" >> " + shell_quoted(events_file_.string()) + "; }\n";
}

void Timeline::abbreviate(const std::filesystem::path& path, std::string name) {
  abbreviations_.emplace_back(path.string(), std::move(name));
}

std::vector<std::string> Timeline::lines() const {
  const std::vector<std::string> records = tree_.log_records();
  std::vector<std::string> lines;
  std::size_t merged = 0;
  std::istringstream events(read_file(events_file_));
  for (std::string line; std::getline(events, line);) {
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos) {
      ADD_FAILURE() << "timeline event without its log count: " << line;
      continue;
    }
    const std::size_t log_count = std::stoul(line.substr(0, tab));
    for (; merged < log_count && merged < records.size(); ++merged) lines.push_back(records[merged]);
    lines.push_back(line.substr(tab + 1));
  }
  for (; merged < records.size(); ++merged) lines.push_back(records[merged]);
  for (auto& line : lines) {
    for (const auto& [from, to] : abbreviations_) replace_all(line, from, to);
  }
  return lines;
}

}  // namespace vandrel::testing
